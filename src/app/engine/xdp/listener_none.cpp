// The XDP listener of a build without libbpf, libxdp or a BPF compiler: the
// key can be set, the node refuses to start with it.
#include "app/engine/xdp/xdp.h"

namespace vantor::engine::xdp {

bool Supported() { return false; }

Result<std::unique_ptr<Listener>> Open(const Setup&) { return Error::New(std::string(kNoSupport)); }

}  // namespace vantor::engine::xdp
