/*
 * Expands the shared result list into one switch case per ZipResult, mapping each to its text; any
 * other value falls through to a fixed fallback.
 */
#include "packages/zip_result.h"

namespace packages {

std::string_view ZipResultText(ZipResult result) {
  switch (result) {
#define VARNO_ZIP_RESULT_CASE(name, code, text) \
  case ZipResult::name:                         \
    return text;
    VARNO_ZIP_RESULTS(VARNO_ZIP_RESULT_CASE)
#undef VARNO_ZIP_RESULT_CASE
  }
  return "unknown result";
}

}  // namespace packages
