// brelmorpro.sign: module frame (imports and module-level names).
#include "modules/common.h"
#include "runtime/module.h"

namespace brm::mod {
namespace {

int body(Frame& f) {
  int line = 0;
  for (const char* name : {"pathlib", "json", "time", "logging"}) {
    f.at(++line);
    if (rt::bind_import(f, name) < 0) return -1;
  }
  // logger = logging.getLogger(__file__)
  f.at(++line);
  Ref logging_name = Ref::steal(intern("logging"));
  Ref file_name = Ref::steal(intern("__file__"));
  Ref get_logger = Ref::steal(intern("getLogger"));
  if (!logging_name || !file_name || !get_logger) return -1;
  Ref logging = Ref::steal(f.module->api.lookup(f.module, logging_name.get()));
  if (!logging) return -1;
  Ref file = Ref::steal(f.module->api.lookup(f.module, file_name.get()));
  if (!file) return -1;
  if (rt::bind(f, "logger", call_method(logging.get(), get_logger.get(), file.get())) < 0) return -1;
  return 0;
}

rt::ModuleDesc g_desc = {
    {"sign", "brelmorpro.sign", "brelmorpro/sign.py", nullptr, nullptr, {}},
    true,
    nullptr,
    body,
};

}  // namespace
}  // namespace brm::mod

BRM_DEFINE_MODULE(sign, ::brm::mod::g_desc)
