# Tests of the GStreamer backend that need no browser (the browser tests sit in tests/e2e).
# GLib, GStreamer and the libraries under them are not built with ThreadSanitizer: their locks
# are invisible to it, so what they do is left out (ignore_noninstrumented_modules), their
# slice allocator is replaced by malloc, and our hand-overs to their threads are annotated
# (support.h). Our own code stays fully checked.
# (Only there: in other builds GLib's slices stay, since LeakSanitizer would count the
# blocks that GLib keeps on purpose once they come from malloc.)
if(NIVRA_SANITIZE STREQUAL "thread")
  set(NIVRA_GST_TSAN "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1"
      "G_SLICE=always-malloc" CACHE INTERNAL "")
else()
  set(NIVRA_GST_TSAN "" CACHE INTERNAL "")
endif()
nivra_test(platform_gst_webrtc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/webrtc_gst_test.cpp
           LIBS platform PkgConfig::NIVRA_GST LABELS tsan TIMEOUT 120
           ENV "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/e2e/lsan.supp:fast_unwind_on_malloc=0"
               ${NIVRA_GST_TSAN})
# The same program with an empty plugin path: the start-up check names what is missing.
if(TEST platform_gst_webrtc_test)
  add_test(NAME platform_gst_missing_plugins COMMAND platform_gst_webrtc_test
           --gtest_filter=GstWebrtcMissingPlugins.*)
  set_tests_properties(platform_gst_missing_plugins PROPERTIES TIMEOUT 60 ENVIRONMENT
    "NIVRA_EXPECT_NO_PLUGINS=1;GST_PLUGIN_SYSTEM_PATH_1_0=${CMAKE_CURRENT_BINARY_DIR}/no-plugins;GST_PLUGIN_PATH_1_0=${CMAKE_CURRENT_BINARY_DIR}/no-plugins;GST_REGISTRY_1_0=${CMAKE_CURRENT_BINARY_DIR}/no-plugins-registry.bin;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/e2e/lsan.supp:fast_unwind_on_malloc=0")
endif()
