// The JPEG decoder of the page pipeline against libvips' own loader: every pixel equal, metadata kept,
// any request order served, a cut-off file refused, and what it does not take left to the loader.
#include <fstream>

#include "platform/image/ImageInternal.h"
#include "tests/platform/ImageTestSupport.h"

using namespace zelo;
using namespace imagetest;
using vips::VImage;

namespace {

VImage noisePicture(int w, int h, int bands) {
  VImage base = VImage::xyz(w, h)[0] * (200.0 / w) + 20;
  VImage noise = VImage::gaussnoise(w, h, VImage::option()->set("sigma", 50.0)->set("mean", 0.0));
  std::vector<VImage> planes;
  for (int b = 0; b < bands; ++b) planes.push_back(base + (b == 1 ? noise.rot180() : noise));
  return VImage::bandjoin(planes).cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set(
      "interpretation", bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

VImage loaderImage(const std::string& path, int shrink) {
  return VImage::new_from_file(path.c_str(), VImage::option()
                                                 ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                 ->set("shrink", shrink)
                                                 ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
}

// Every sample of a and b equal (b read from a loader of its own, since a sequential load reads once).
void expectSamePixels(VImage a, VImage b) {
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  ASSERT_EQ(a.bands(), b.bands());
  EXPECT_EQ((a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs().max(), 0.0);
}

}  // namespace

TEST(JpegDecode, EveryPixelAsTheLoaderGivesIt) {
  ensureVips();
  TempDir dir;
  struct Case {
    const char* name;
    int w, h, bands, shrink;
    VipsForeignSubsample subsample;
    bool progressive;
  } cases[] = {
      {"4:2:0", 603, 411, 3, 1, VIPS_FOREIGN_SUBSAMPLE_ON, false},
      {"4:4:4", 250, 170, 3, 1, VIPS_FOREIGN_SUBSAMPLE_OFF, false},
      {"grey", 333, 201, 1, 1, VIPS_FOREIGN_SUBSAMPLE_AUTO, false},
      {"progressive", 400, 300, 3, 1, VIPS_FOREIGN_SUBSAMPLE_ON, true},
      {"shrink 2", 603, 411, 3, 2, VIPS_FOREIGN_SUBSAMPLE_ON, false},
      {"shrink 8", 1203, 817, 3, 8, VIPS_FOREIGN_SUBSAMPLE_ON, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".jpg");
    noisePicture(c.w, c.h, c.bands)
        .jpegsave(path.c_str(), VImage::option()->set("Q", 90)->set("subsample_mode", c.subsample)->set("interlace", c.progressive));
    auto fast = decodeJpegSequential(path, c.shrink, loaderImage(path, c.shrink));
    ASSERT_TRUE(fast);
    expectSamePixels(*fast, loaderImage(path, c.shrink));
  }
}

TEST(JpegDecode, KeepsTheLoadersMetadataAndServesAnyOrder) {
  ensureVips();
  TempDir dir;
  std::string path = dir.file("photo.jpg");
  VImage pic = noisePicture(300, 2600, 3);
  pic.set(VIPS_META_ORIENTATION, 6);
  attachProfile(pic, adobeRGBProfile());
  pic.jpegsave(path.c_str(), VImage::option()->set("Q", 85));
  VImage header = loaderImage(path, 1);
  auto fast = decodeJpegSequential(path, 1, header);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->get_int(VIPS_META_ORIENTATION), 6);
  size_t n = 0, m = 0;
  fast->get_blob(VIPS_META_ICC_NAME, &n);
  header.get_blob(VIPS_META_ICC_NAME, &m);
  EXPECT_EQ(n, m);
  EXPECT_GT(n, 0u);

  // The bottom first, then the top: the top rows have left the decoder's window by then and are
  // decoded again; both must still be the file's own pixels.
  VImage reference = VImage::new_from_file(path.c_str());
  for (int top : {2500, 0, 1200, 10}) {
    SCOPED_TRACE(top);
    expectSamePixels(fast->extract_area(0, top, 300, 64), reference.extract_area(0, top, 300, 64));
  }
}

TEST(JpegDecode, ACutFileFailsAndOtherKindsAreLeftToTheLoader) {
  ensureVips();
  TempDir dir;
  std::string whole = dir.file("whole.jpg"), cut = dir.file("cut.jpg");
  noisePicture(320, 240, 3).jpegsave(whole.c_str());
  {
    std::ifstream in(whole, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  auto fast = decodeJpegSequential(cut, 1, loaderImage(cut, 1));
  ASSERT_TRUE(fast);
  EXPECT_THROW(fast->avg(), vips::VError);
  vips_error_clear();

  std::string cmyk = dir.file("cmyk.jpg");
  VImage four = VImage::bandjoin({noisePicture(64, 48, 1), noisePicture(64, 48, 1), noisePicture(64, 48, 1),
                                  noisePicture(64, 48, 1)})
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
  four.jpegsave(cmyk.c_str());
  EXPECT_FALSE(decodeJpegSequential(cmyk, 1, VImage::new_from_file(cmyk.c_str())));
  EXPECT_FALSE(decodeJpegSequential(whole, 3, loaderImage(whole, 1)));  // no such decoder scale
}

// A page's picture from a JPEG (through this decoder) and from the same pixels stored losslessly
// (through libvips' own loader): reduced, cropped and matched into a printer-like profile, the two
// bitmaps are equal to the byte.
TEST(JpegDecode, APictureRendersAsFromTheLoadersPixels) {
  ensureVips();
  TempDir dir;
  std::string jpg = dir.file("photo.jpg"), png = dir.file("same.png");
  noisePicture(1500, 1000, 3).jpegsave(jpg.c_str(), VImage::option()->set("Q", 90));
  VImage::new_from_file(jpg.c_str()).pngsave(png.c_str(), VImage::option()->set("compression", 1));
  ColorSpace printer = space(adobeRGBProfile());
  auto page = [&](const std::string& path) {
    Image img = ImageSource::open(path).value().image().lanczosScaled(461.0 / 1500);
    Rect e = img.extent();
    return render(img.cropped(Rect::make(e.minX() + 4, e.minY() + 3, 450, 300)), printer);
  };
  Bitmap a = page(jpg), b = page(png);
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  EXPECT_TRUE(a.bytes == b.bytes);
}
