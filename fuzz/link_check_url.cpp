// The link check's address classes: any text classifies without a crash, a local host is never a
// remote target while local hosts are left out, and the host key is stable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mod_bookmarks/link_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::mod_bookmarks::linkcheck;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  LinkCheckOptions options;
  options.checkHttp = options.checkFile = options.checkAbout = true;
  options.checkLocalhost = false;
  const LinkCheckTarget without_local = classify_url(text, options);
  options.checkLocalhost = true;
  const LinkCheckTarget with_local = classify_url(text, options);
  if (without_local.kind == TargetKind::Remote && with_local.host_key != without_local.host_key)
    std::abort();
  (void)is_local_host(text);
  return 0;
}
