// brelmorpro.decodekey: module frame (imports and module-level names).
#include "modules/common.h"
#include "runtime/module.h"

namespace brm::mod {
namespace {

int body(Frame& f) {
  int line = 0;
  for (const char* name : {"base64", "re"}) {
    f.at(++line);
    if (rt::bind_import(f, name) < 0) return -1;
  }
  return 0;
}

rt::ModuleDesc g_desc = {
    {"decodekey", "brelmorpro.decodekey", "brelmorpro/decodekey.py", nullptr, nullptr, {}},
    true,
    nullptr,
    body,
};

}  // namespace
}  // namespace brm::mod

BRM_DEFINE_MODULE(decodekey, ::brm::mod::g_desc)
