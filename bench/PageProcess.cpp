// A page as a whole process: renders the input photograph into a DNP 6 × 4 page (1844 × 1240 at
// 300 dpi, fill, centre crop) in the printer profile, exactly as a printer's page is rendered.
//   zelo-bench-page IN PROFILE [--repeat N] [--pages K] [--at-once]
// --repeat: renders N times in this process and prints the first time ("first_s <s>") and each
//           one after it ("page_s <s>").
// --pages K: K pages of the same photograph, in turn or, with --at-once, each on its own thread as
//            K printers would render them.
// With ZELO_BENCH_OUT=FILE the first page's pixels are written there as a binary PPM.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/WENDRO_PrintPage.h"

namespace {

constexpr int kWidth = 1844, kHeight = 1240;

std::shared_ptr<WENDRO_PrintPage> makePage(const std::string& photo, const std::string& profile) {
  auto page = WENDRO_PrintPage::make();
  page->setInputImages(std::vector<zelo::Url>{zelo::Url::fileURLWithPath(photo)});
  page->setOutputSize({kWidth, kHeight});
  page->setOutputResolution({300, 300});
  page->setColorManagement(2);
  page->setPrinterProfileICC(zelo::Url::fileURLWithPath(profile));
  return page;
}

bool renderOne(const std::string& photo, const std::string& profile, const char* out) {
  auto b = makePage(photo, profile)->imageRaster();
  if (!b || b->width != size_t(kWidth) || b->height != size_t(kHeight)) return false;
  if (out) {
    std::ofstream f(out, std::ios::binary);
    f << "P6\n" << b->width << " " << b->height << "\n255\n";
    size_t comps = b->bytesPerRow / b->width;
    for (size_t y = 0; y < b->height; ++y)
      for (size_t x = 0; x < b->width; ++x) f.write(reinterpret_cast<const char*>(&b->bytes[y * b->bytesPerRow + x * comps]), 3);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s IN PROFILE [--repeat N] [--pages K] [--at-once]\n", argv[0]);
    return 2;
  }
  std::string photo = argv[1], profile = argv[2];
  int repeat = 1, pages = 1;
  bool atOnce = false;
  for (int i = 3; i < argc; ++i) {
    if (!strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--pages") && i + 1 < argc) pages = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--at-once")) atOnce = true;
  }
  const char* out = getenv("ZELO_BENCH_OUT");
  bool ok = true;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (atOnce && pages > 1) {
      std::vector<std::thread> threads;
      std::vector<char> results(size_t(pages), 0);
      for (int p = 0; p < pages; ++p)
        threads.emplace_back([&, p] { results[size_t(p)] = renderOne(photo, profile, nullptr); });
      for (auto& t : threads) t.join();
      for (char c : results) ok = ok && c;
    } else {
      for (int p = 0; p < pages; ++p) ok = renderOne(photo, profile, r == 0 && p == 0 ? out : nullptr) && ok;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%s %.4f\n", r == 0 ? "first_s" : "page_s", s);
  }
  if (!ok) {
    fprintf(stderr, "the page did not render at its print size\n");
    return 1;
  }
  return 0;
}
