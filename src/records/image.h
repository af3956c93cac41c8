// Image editor records: the write of an edited image, the request that opens the editor and the
// payload the editor window takes.
#pragma once

#include <string>
#include <tuple>

#include "json/json.h"

namespace kes::records {

struct ImageWriteReq {
  std::string path;
  std::string dataB64;

  static constexpr std::string_view json_name = "ImageWriteReq";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("path", &ImageWriteReq::path),
                      field("dataB64", &ImageWriteReq::dataB64)};
  }
};

struct ImageEditReq {
  std::string path;

  static constexpr std::string_view json_name = "ImageEditReq";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("path", &ImageEditReq::path)};
  }
};

struct ImageEditPayload {
  std::string path;

  static constexpr std::string_view json_name = "ImageEditPayload";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("path", &ImageEditPayload::path)};
  }
};

// The argument `req` of image_write and of image_edit_open.
Result<ImageWriteReq> read_image_write_req_arg(const json::CallArgs& args,
                                               std::string_view command);
Result<ImageEditReq> read_image_edit_req_arg(const json::CallArgs& args, std::string_view command);

}  // namespace kes::records
