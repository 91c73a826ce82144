#pragma once
// The files of the web page at /ui/, compiled into the binary
// (cmake/EmbedAssets.cmake writes ui_assets.cpp from src/service/ui).
#include <span>
#include <string_view>

namespace zolt::service::ui {

struct Asset {
  std::string_view name;   // file name, e.g. "app.js"
  std::string_view type;   // Content-Type
  std::string_view bytes;  // the file's bytes
};

std::span<const Asset> Assets();

}  // namespace zolt::service::ui
