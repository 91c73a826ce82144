// GET /ui/...: the web page, from the files compiled into the binary.
#include <string>
#include <string_view>

#include "service/routes.h"
#include "service/ui_assets.h"

namespace zolt::service {

namespace {

// A validator that changes whenever a file's bytes do (FNV-1a).
std::string ETag(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  static const char* digits = "0123456789abcdef";
  std::string tag = "\"";
  for (int shift = 60; shift >= 0; shift -= 4) tag += digits[(h >> shift) & 15];
  return tag + "\"";
}

const ui::Asset* Find(std::string_view name) {
  for (const ui::Asset& a : ui::Assets())
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace

void Endpoints::ui(const Request& req, Response& res) {
  std::string_view path = req.path;
  if (path == "/ui") {
    res.status = 301;
    res.SetHeader("Location", "/ui/");
    return;
  }
  std::string_view name = path.substr(std::string_view("/ui/").size());
  if (name.empty()) name = "index.html";
  const ui::Asset* asset = Find(name);
  if (!asset) return NotFound(res);
  // The page loads nothing from elsewhere and runs no inline code.
  res.SetHeader("Content-Security-Policy",
                "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Cache-Control", "no-cache");
  const std::string tag = ETag(asset->bytes);
  res.SetHeader("ETag", tag);
  if (req.Header("If-None-Match") == tag) {
    res.status = 304;
    return;
  }
  res.SetHeader("Content-Type", std::string(asset->type));
  res.Write(asset->bytes);
}

}  // namespace zolt::service
