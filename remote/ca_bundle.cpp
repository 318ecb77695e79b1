// The root certificates the signaling client trusts, copied into the program at build time
// (from the build machine's CA bundle) and placed between two symbols.
asm(".section .rodata,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl nivra_ca_bundle_start\n"
    ".hidden nivra_ca_bundle_start\n"
    "nivra_ca_bundle_start:\n"
    ".incbin \"" NIVRA_CA_BUNDLE_PATH
    "\"\n"
    ".globl nivra_ca_bundle_end\n"
    ".hidden nivra_ca_bundle_end\n"
    "nivra_ca_bundle_end:\n"
    ".byte 0\n"
    ".previous\n");
