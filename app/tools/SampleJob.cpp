// zelo-samplejob: writes a job package as the ZELO system drops them, with this program's own page
// writer: "<name>.zeloprintjob" holding the archived page "printpage.printpage" (DNP, or Mitsubishi
// with --mitsubishi) and its picture in "Contents". For the demo and the tests; the picture is a
// made-up gradient.
//
//   zelo-samplejob FOLDER NAME [--mitsubishi] [--media CODE] [--multicut CODE] [--copies N] [--size WxH]
//                  [--archive-only]
//
// NAME is any file name (spaces, quotes, "%"...); the page names its picture "NAME.png".
// --archive-only writes "NAME.printpage" and "NAME.png" side by side instead of a package. The media
// and layout codes are the family's: 30 and 2 (DNP), 15 and 512 (Mitsubishi) when not given.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ZELO_Families.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"
#include "emulators/PngFile.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER NAME [--mitsubishi] [--media CODE] [--multicut CODE] [--copies N] "
                         "[--size WxH] [--archive-only]\n", argv[0]);
    return 2;
  }
  fs::path folder = argv[1];
  std::string name = argv[2];
  // Any name a file can hold; the job's files add their extensions to it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    std::fprintf(stderr, "%s: the job name must be a file name (no \"/\", not \".\" or \"..\")\n", argv[0]);
    return 2;
  }
  int media = -1, multicut = -1, copies = 1;
  unsigned width = 600, height = 400;
  bool archiveOnly = false, mitsubishi = false;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--media") media = std::atoi(next().c_str());
    else if (a == "--multicut") multicut = std::atoi(next().c_str());
    else if (a == "--copies") copies = std::atoi(next().c_str());
    else if (a == "--size") std::sscanf(next().c_str(), "%ux%u", &width, &height);
    else if (a == "--archive-only") archiveOnly = true;
    else if (a == "--mitsubishi") mitsubishi = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  ZELO_Families::registerPrinterFamilies();

  // Written beside the final place and renamed into it, so that a watcher never sees half a job.
  fs::path staging = folder / ("." + name + ".writing");
  fs::path images = archiveOnly ? folder : staging / "Contents";
  std::error_code ec;
  fs::create_directories(archiveOnly ? folder : images, ec);
  std::string pictureName = name + ".png";
  fs::path picture = (archiveOnly ? staging.string() + ".png" : (images / pictureName).string());
  zelo::Data rgb(static_cast<size_t>(width) * height * 3);
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(255 * x / width);
      p[1] = static_cast<uint8_t>(255 * y / height);
      p[2] = static_cast<uint8_t>(128 + 127 * ((x / 40 + y / 40) % 2));
    }
  if (!emu::writeRgbPng(picture.string(), width, height, rgb)) {
    std::fprintf(stderr, "cannot write %s\n", picture.c_str());
    return 1;
  }

  WENDRO_PrintPagePtr page;
  if (mitsubishi) {
    auto mitsu = WENDRO_PrintPageMitsu1::make();
    mitsu->setMediaSize(static_cast<uint8_t>(media < 0 ? 15 : media));
    mitsu->setMulticut(static_cast<uint64_t>(multicut < 0 ? 512 : multicut));
    page = mitsu;
  } else {
    auto dnp = WENDRO_PrintPage_DNP::make();
    dnp->setMediaSize(media < 0 ? 30 : media);
    dnp->setMulticut(multicut < 0 ? 2 : multicut);
    page = dnp;
  }
  page->setCopies(copies);
  page->setPrinterModel(WENDRO_PrinterModelAny);
  fs::path finalPicture = archiveOnly ? folder / pictureName : fs::path(pictureName);
  page->setInputImages(std::vector<zelo::Url>{archiveOnly ? zelo::Url::fileURLWithPath(fs::absolute(finalPicture).string())
                                                          : *zelo::Url::withString(zelo::Url::percentEncodePath(pictureName))});
  auto data = page->archivedData();
  if (!data) {
    std::fprintf(stderr, "cannot archive the page\n");
    return 1;
  }
  fs::path record = archiveOnly ? fs::path(staging.string() + "-record") : staging / "printpage.printpage";
  {
    std::ofstream out(record, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", record.c_str());
      return 1;
    }
  }
  if (archiveOnly) {
    fs::rename(picture, folder / pictureName, ec);
    if (!ec) fs::rename(record, folder / (name + ".printpage"), ec);
  } else {
    fs::rename(staging, folder / (name + ".zeloprintjob"), ec);
  }
  if (ec) {
    std::fprintf(stderr, "cannot put the job in place: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("%s\n", (folder / (name + (archiveOnly ? ".printpage" : ".zeloprintjob"))).c_str());
  return 0;
}
