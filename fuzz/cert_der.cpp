// The certificate reader fed directly: every element the DER reader yields is walked (with an
// explicit stack) and read as each kind it may be, and the whole input goes to the record builder.
#include <cstdint>
#include <vector>

#include "cert_info/der.h"
#include "cert_info/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace der = kes::cert_info::der;
  const der::Bytes bytes(data, size);
  std::vector<der::Reader> stack{der::Reader(bytes)};
  while (!stack.empty() && stack.size() < 64) {
    auto element = stack.back().next();
    if (!element) {
      stack.pop_back();
      continue;
    }
    (void)der::oid_text(element->content);
    (void)der::small_unsigned(element->content);
    (void)der::read_time(*element);
    if (element->tag & 0x20) stack.push_back(der::children(*element));
  }
  der::Reader probe(bytes);
  (void)probe.peek_tag();
  (void)probe.next_if(der::kSequence);
  (void)probe.expect(der::kInteger);
  if (auto cert = kes::cert_info::parse_certificate(bytes)) {
    (void)kes::cert_info::subject_alt_names(*cert);
    (void)kes::cert_info::subject_common_name(*cert);
    (void)kes::cert_info::to_cert_info(*cert, bytes);
  }
  (void)kes::cert_info::ip_address_text(bytes);
  return 0;
}
