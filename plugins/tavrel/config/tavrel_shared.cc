// libtavrel_shared.so: the one copy per proxy process of the edge
// configuration holder, its lock and the common library's process-wide
// objects (see global_config.h). Its code comes from the objects of
// tavrel_config_pic and cdn_common_pic; this file only names the library.

namespace tavrel {

// The soname that all three plug-ins must share; handy in diagnostics.
extern const char kSharedLibraryName[] = "libtavrel_shared.so";

}  // namespace tavrel
