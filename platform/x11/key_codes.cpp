// The X server's key codes for the keys at a Mac keyboard's positions.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>

#include "platform/common/key_positions.h"
#include "platform/x11/x11.h"

namespace nivra::platform::x11 {

unsigned key_code_for(Display* display, uint16_t mac_key_code) {
  const auto key_name = xkb_key_name(mac_key_code);
  const auto keysym = keysym_for(mac_key_code);
  if (!key_name || !keysym) return 0;
  unsigned found = 0;
  if (XkbDescPtr xkb = XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd)) {
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names &&
        xkb->names->keys) {
      char name[XkbKeyNameLength] = {};
      std::memcpy(name, key_name->data(), std::min(key_name->size(), sizeof name));
      // An alias ("LMTA" for "LWIN") stands for the real name it points at.
      for (int i = 0; i < xkb->names->num_key_aliases; ++i) {
        const XkbKeyAliasRec& alias = xkb->names->key_aliases[i];
        if (std::memcmp(alias.alias, name, sizeof name) == 0) {
          std::memcpy(name, alias.real, sizeof name);
          break;
        }
      }
      for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        if (std::memcmp(xkb->names->keys[code].name, name, sizeof name) != 0) continue;
        if (xkb->map && XkbKeyNumGroups(xkb, code) > 0) found = static_cast<unsigned>(code);
        break;
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }
  if (found) return found;
  return XKeysymToKeycode(display, *keysym);
}

}  // namespace nivra::platform::x11
