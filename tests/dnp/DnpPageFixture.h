#pragma once
// DNP pages printed on emulated DNP printers: a photograph in a temporary folder, pages made for a
// printer, page output run on the I/O queue while the manual clock moves, and the commands the
// printer received by name.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "DnpDriverFixture.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "emulators/PngFile.h"
#include "platform/settings/Settings.h"
#include "tests/support/PageResults.h"
#include "tests/support/Photo.h"

struct DnpPageFixture : DnpDriverFixture {
  fs::path photos;

  void SetUp() override {
    DnpDriverFixture::SetUp();
    photos = home / "photos";
    fs::create_directories(photos);
    zelo::Settings::standard().setValue(zelo::Value(true), "prefActuallySendPrintCommand");
  }

  zelo::Url photo(const std::string& name, uint32_t w, uint32_t h, uint8_t seed = 0) {
    return writePhoto(photos, name, w, h, seed);
  }

  std::shared_ptr<WENDRO_PrintPage_DNP> page(const Attached& a, int32_t multicut, std::vector<zelo::Url> images) {
    auto p = WENDRO_PrintPage_DNP::make();
    a.printer->configurePrintPage(p);
    p->setMulticut(multicut);
    p->setInputImages(std::move(images));
    p->setPrinter(a.printer);
    return p;
  }

  // The printer's record as its own answers give it, with a full roll of the media.
  Attached ready(const std::string& model, int32_t media, const std::string& serial = "SN0001") {
    Attached a = attachModel(model, serial);
    if (!a.printer) return a;
    a.dnp().setMedia(media);
    readIdentity(a.printer);
    a.dnp().clearReceivedCommands();
    return a;
  }

  // outputPage on the I/O queue, with the clock moved on until it answers.
  // before runs on the I/O queue just before the page, where no poll can come between.
  bool output(const Attached& a, const std::shared_ptr<WENDRO_PrintPage>& p, double maxSeconds = 60,
              std::function<void()> before = nullptr) {
    auto ok = std::make_shared<std::atomic<bool>>(false);
    auto e = start(a.printer, [printer = a.printer, p, ok, before] {
      if (before) before();
      *ok = reportTry(*printer, p, printer->outputPage(p));
    });
    for (double t = 0; t < maxSeconds && !e.finished(); t += 0.25) advance(0.25);
    EXPECT_TRUE(e.finished()) << "page output did not end";
    return ok->load();
  }

  static std::vector<std::string> commandNames(emu::DnpPrinter& d) {
    std::vector<std::string> out;
    for (const auto& c : d.receivedCommands()) out.push_back(c.name.empty() ? c.category : c.category + " " + c.name);
    return out;
  }
  static std::optional<std::string> payloadOf(emu::DnpPrinter& d, const std::string& name) {
    for (const auto& c : d.receivedCommands())
      if (c.name == name) return std::string(c.payload.begin(), c.payload.end());
    return std::nullopt;
  }
};
