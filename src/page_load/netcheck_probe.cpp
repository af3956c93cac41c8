// The connection check's certificate probe: the lenient fetch of cert_info, judged for the check.
#include <utility>

#include "cert_info/fetch.h"
#include "json/json.h"
#include "page_load/netcheck.h"

namespace kes::page_load {
namespace {

CertFinding finding_of(const cert_info::CertProbe& probed) {
  const records::CertInfo& info = probed.info;
  CertFinding f;
  f.cert_json = json::write(info);
  f.not_before = info.notBefore;
  f.not_after = info.notAfter;
  f.san_dns = info.sanDns;
  switch (probed.verdict) {
    case cert_info::CertVerdict::Expired:
      f.verdict = CertVerdict::Expired;
      break;
    case cert_info::CertVerdict::NotYetValid:
      f.verdict = CertVerdict::NotYetValid;
      break;
    case cert_info::CertVerdict::NameMismatch:
      f.verdict = CertVerdict::HostMismatch;
      break;
    case cert_info::CertVerdict::NameMatches:
      // In date and for this host, yet the verified handshake failed: the chain is at fault.
      f.verdict = CertVerdict::Untrusted;
      break;
  }
  return f;
}

}  // namespace

CertProbe certificate_probe() {
  return [](std::string_view url) -> Result<CertFinding> {
    auto probed = cert_info::probe_certificate(url);
    if (!probed) return fail(std::move(probed).error());
    return finding_of(*probed);
  };
}

NetcheckHooks standard_netcheck_hooks() {
  NetcheckHooks h = netcheck_hooks();
  h.probe = certificate_probe();
  return h;
}

}  // namespace kes::page_load
