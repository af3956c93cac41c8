/*
 * Turns the shared message constant into the error of a failed Result.
 */
#include "cache/cache.h"

#include <string>

namespace kes::cache {

Result<void> clear_cache() {
  return fail(std::string(kClearUnsupportedText));
}

}  // namespace kes::cache
