// libarchive converts every name through the charset of the calling thread's locale. This
// switches the calling thread alone to C.UTF-8 for the life of the object, so names are read
// and written as UTF-8 whatever locale the process runs under.
#pragma once

#include <locale.h>

namespace kes::archive {

class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() {
    utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  ~ScopedUtf8Locale() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace kes::archive
