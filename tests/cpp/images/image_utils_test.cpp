/*
 * Checks how pictures are loaded from a string, which may be a data URL, an http(s) URL or a file
 * path, and how they are turned back into a PNG data URL. Fixture pictures are encoded to PNG,
 * passed through a string or a temporary file, and compared with the original after loading. The
 * failure tests pin both the error kind and its text, so a change of wording in the loader shows
 * up here.
 */
#include "ostrelin_shared/utils/image_utils.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures.hpp"
#include "ostrelin_shared/utils/image_field.hpp"
#include "ostrelin_shared/utils/png.hpp"

namespace {

using namespace ostrelin_shared::utils;
using namespace ostrelin_shared::utils::image_utils;
using namespace images_test;

// Dereferences the encoder's result unchecked, so pass only pictures that can be encoded; a 0x0
// image cannot.
Bytes png_of(const DecodedImage& image) {
  return *encode_png(image);
}

// A directory that lives as long as the object and is removed with all its content. The process id
// keeps test programs running side by side apart, and the counter does so for several instances
// within one process.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("images_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const Bytes& bytes) const {
    const auto file = path_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before the caller gets the path.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(DataUrl, DecodesThePayloadBetweenTheFirstTwoCommas) {
  const auto image = pattern_image(4, 3, PixelLayout::Rgb8);
  const std::string payload = base64(png_of(image));
  // A comma is not in the Base64 alphabet, so cutting at the second one cannot lose payload. The
  // last case shows that the ";base64" marker is not required either.
  const std::string cases[] = {
      "data:image/png;base64," + payload,
      "data:image/jpeg;base64," + payload,  // the media type is never consulted
      "data:image/png;base64," + payload + ",ignored,too",
      "data:image," + payload,
  };
  for (const auto& text : cases) {
    auto loaded = image_from_string(text);
    ASSERT_TRUE(loaded) << text.substr(0, 30) << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, image);
  }
}

TEST(DataUrl, FailuresAndTheirTexts) {
  const std::string payload = base64(png_of(pattern_image(2, 2, PixelLayout::Rgb8)));
  std::string with_newline = payload;
  // Index 4 is just after the first group of four symbols, and the expected message names that
  // same offset, counted within the payload and not the whole URL.
  with_newline.insert(4, "\n");
  std::string url_safe = payload;
  // Standard symbols become their URL-safe twins. Forcing the first symbol to '-' (0x2D) also
  // fixes the reported offset at 0, whatever the picture encodes to.
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  url_safe.replace(0, 1, "-");  // make sure at least one URL-safe symbol is present
  struct Case {
    std::string text;
    ImageErrorKind kind;
    std::string message;  // exact, or a prefix when it ends with "*"
  };
  // An empty payload and the encoded "hello" are valid Base64, so they get past decoding and fail
  // as Unsupported when no format is recognised. Dropping the last symbol leaves a length that is
  // not a multiple of four.
  const Case cases[] = {
      {"data:image", ImageErrorKind::Decoding,
       "Format error decoding `Unknown`: Invalid data URL format: missing comma separator."},
      {"data:image/png;base64", ImageErrorKind::Decoding,
       "Format error decoding `Unknown`: Invalid data URL format: missing comma separator."},
      {"data:image/png;base64,", ImageErrorKind::Unsupported,
       "The image format could not be determined"},
      {"data:image/png;base64," + with_newline, ImageErrorKind::Decoding,
       "Format error decoding `Unknown`: invalid Base64 byte 0x0A at offset 4"},
      {"data:image/png;base64," + url_safe, ImageErrorKind::Decoding,
       "Format error decoding `Unknown`: invalid Base64 byte 0x2D at offset 0"},
      {"data:image/png;base64," + payload.substr(0, payload.size() - 1), ImageErrorKind::Decoding,
       "Format error decoding `Unknown`: invalid Base64 length*"},
      {"data:image/png;base64," + base64(as_bytes("hello")), ImageErrorKind::Unsupported,
       "The image format could not be determined"},
  };
  for (const auto& c : cases) {
    auto loaded = image_from_string(c.text);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.text;
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(loaded.error().message().starts_with(c.message.substr(0, c.message.size() - 1)))
          << loaded.error().message();
    } else {
      EXPECT_EQ(loaded.error().message(), c.message) << c.text;
    }
  }
}

TEST(ImageFromString, PrefixesAreExactAndCaseSensitive) {
  // Everything here that is not an http(s) URL or "data:image" is a path to a missing file.
  const std::string file_like[] = {
      "a.png",
      "HTTP://example.invalid/x.png",
      "Https://example.invalid/x.png",
      "http:/",
      "data:text/plain;base64,aGVsbG8=",
      "DATA:image/png;base64,",
      "/no/such/dir/x.png",
  };
  // An upper-case scheme or a single slash, as in "http:/", is enough to fall through to the file
  // branch, which shows as the system's missing-file text.
  for (const auto& text : file_like) {
    auto loaded = image_from_string(text);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().kind(), ImageErrorKind::IoError) << text;
    EXPECT_EQ(loaded.error().message(), "No such file or directory") << text;
  }
  // Exactly "http://" is fetched as a URL, and fails as one.
  auto bare = image_from_string("http://");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), ImageErrorKind::IoError);
  EXPECT_TRUE(bare.error().message().starts_with("request for http:// failed: "))
      << bare.error().message();
}

TEST(ImageFromFile, LoadsAnyDecodableLayoutAndReportsOsErrors) {
  TempDir dir;
  for (PixelLayout layout : {PixelLayout::L8, PixelLayout::La16, PixelLayout::Rgba8}) {
    const auto image = pattern_image(6, 5, layout);
    // The .img ending names no image format, so a successful load shows that the content decides.
    const std::string path = dir.write(std::string(to_string(layout)) + ".img", png_of(image));
    auto loaded = image_from_string(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, image);
    // A grey picture from a file is sent to the worker as RGBA.
    auto field = encode_image_field(*loaded);
    ASSERT_TRUE(field);
    EXPECT_EQ(*decode_image_field(*field), to_rgba8(image));
  }

  // The path exists but is no regular file, so it must give its own system error and not the
  // missing-file one.
  auto directory = image_from_file(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ImageErrorKind::IoError);
  EXPECT_EQ(directory.error().message(), "Is a directory");

  // A sparse file: large on paper, nothing on disk. Refused from its size, before reading.
  const std::string huge = dir.write("huge.png", {});
  // One byte over the limit is the smallest size that has to be refused. The Limits kind tells
  // this refusal from the undetermined-format error that unrecognised content gives.
  std::filesystem::resize_file(huge, kMaxImageFileBytes + 1);
  auto too_large = image_from_file(huge);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), ImageErrorKind::Limits);

  // The reverse of the .img case: a .png name does not make text an image.
  auto not_an_image = image_from_file(dir.write("notes.png", as_bytes("just text")));
  ASSERT_FALSE(not_an_image);
  EXPECT_EQ(not_an_image.error().message(), "The image format could not be determined");
}

TEST(InlinedString, EveryLayoutComesBackThroughItsPngDataUrl) {
  // PNG holds grey, grey with alpha, RGB and RGBA at both 8 and 16 bits, so none of the layouts
  // needs converting and the loaded picture must equal the input exactly.
  for (PixelLayout layout : images_test::kEveryLayout) {
    const auto image = pattern_image(9, 4, layout);
    auto url = image_to_inlined_string(image);
    ASSERT_TRUE(url) << to_string(layout);
    EXPECT_TRUE(url->starts_with("data:image/png;base64,"));
    auto back = image_from_string(*url);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, image) << to_string(layout);
  }
  // A default-constructed image has no pixels, and PNG does not allow a zero width or height.
  EXPECT_FALSE(image_to_inlined_string(DecodedImage()));
}

}  // namespace
