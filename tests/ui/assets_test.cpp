// The embedded page: every asset decompresses to its recorded size and the table holds what the
// asset server relies on.
#include "ui/assets.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

std::string decompress(const vyr::ui::EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  size_t size = out.size();
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size, dst) != BROTLI_DECODER_RESULT_SUCCESS) {
    ADD_FAILURE() << asset.path << " does not decompress into " << asset.size << " bytes";
    return {};
  }
  EXPECT_EQ(size, asset.size) << asset.path;
  out.resize(size);
  return out;
}

// The asset of the page whose path ends in `suffix` (the style sheet or the script: which of the two
// sorts first depends on their content hashes).
const vyr::ui::EmbeddedAsset& asset_ending(std::string_view suffix) {
  for (const auto& asset : vyr::ui::embedded_assets()) {
    if (asset.path.starts_with("/assets/index-") && asset.path.ends_with(suffix)) return asset;
  }
  ADD_FAILURE() << "no asset ends in " << suffix;
  return vyr::ui::embedded_assets().back();
}

TEST(ui_assets, ThreeAssetsSortedWithTheirTypes) {
  auto assets = vyr::ui::embedded_assets();
  ASSERT_EQ(assets.size(), 3u);
  EXPECT_LT(assets[0].path, assets[1].path);
  EXPECT_LT(assets[1].path, assets[2].path);
  EXPECT_EQ(assets[2].path, "/index.html");
  EXPECT_EQ(asset_ending(".css").content_type, "text/css; charset=utf-8");
  EXPECT_EQ(asset_ending(".js").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(assets[2].content_type, "text/html; charset=utf-8");
}

TEST(ui_assets, EachDecompressesToItsRecordedSize) {
  for (const auto& asset : vyr::ui::embedded_assets()) {
    EXPECT_LT(asset.brotli.size(), asset.size) << asset.path;
    EXPECT_FALSE(decompress(asset).empty()) << asset.path;
  }
}

TEST(ui_assets, IndexNamesBothAssetsAndCarriesTheNoncePlaceholder) {
  auto assets = vyr::ui::embedded_assets();
  ASSERT_EQ(assets.size(), 3u);
  std::string html = decompress(assets[2]);
  EXPECT_NE(html.find(std::string("src=\"") + std::string(asset_ending(".js").path) + "\""), std::string::npos);
  EXPECT_NE(html.find(std::string("href=\"") + std::string(asset_ending(".css").path) + "\""), std::string::npos);
  EXPECT_NE(html.find("<style nonce=\"" + std::string(vyr::ui::nonce_placeholder()) + "\">"), std::string::npos);
  EXPECT_NE(html.find("<title>VYR AI Consultant</title>"), std::string::npos);
  EXPECT_NE(html.find("Halden Engine \xE2\x80\x94 v3.0.0"), std::string::npos);  // U+2014, UTF-8
  EXPECT_EQ(html.find(" style="), std::string::npos) << "the policy blocks style attributes";
}

TEST(ui_assets, OneHashForTheEmptyModuleScript) {
  auto hashes = vyr::ui::index_script_hashes();
  ASSERT_EQ(hashes.size(), 1u);
  // SHA-256 of the empty text: Vite's module script has no body.
  EXPECT_EQ(hashes[0], "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(hashes[0].size(), 53u);
}

}  // namespace
