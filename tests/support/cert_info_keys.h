// The keys of a certificate record, in the order the reply carries them.
#pragma once

#include <string>
#include <vector>

namespace kes::testing {

// Holds 27 key names as one ordered list that tests can compare with the keys of a reply. Order
// and spelling are both part of the value: vector equality goes position by position, so swapping
// "sha256" and "sha1" makes a different list, as does adding or dropping a name. A key added to
// the record therefore belongs here at the same position. Being inline, the list is one object
// shared by all sources that include the header. It is built during start-up, so another global's
// initializer in a different source can't rely on it being filled yet.
inline const std::vector<std::string> kCertInfoKeys = {"subject",
                                                       "issuer",
                                                       "subjectDn",
                                                       "issuerDn",
                                                       "version",
                                                       "notBefore",
                                                       "notAfter",
                                                       "sha256",
                                                       "sha1",
                                                       "serial",
                                                       "signatureAlgorithm",
                                                       "keyAlgorithm",
                                                       "keySize",
                                                       "sanDns",
                                                       "sanIp",
                                                       "sanEmail",
                                                       "sanUri",
                                                       "keyUsage",
                                                       "extendedKeyUsage",
                                                       "isCa",
                                                       "pathLen",
                                                       "subjectKeyIdentifier",
                                                       "authorityKeyIdentifier",
                                                       "crlDistributionPoints",
                                                       "ocspUrls",
                                                       "policies",
                                                       "issuerOrganization"};

}  // namespace kes::testing
