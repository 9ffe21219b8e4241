// Every exit of a driver's page output, and where the application files the job: printed, failed
// with the printer's reason, printed by the other printer after the first gave it back with nothing
// printable sent, or "may have printed". Two printers of a model, the first of which meets the row's
// fault; the job goes to it first (the last printer attached wins a tie of printers that never
// printed). Each row counts the sheets each emulated printer made and tells by its colour the job
// each came from: a driver that drops a page and counts it looks right to itself.
//
// A row for another family: give it `attach` (an emulated printer of the model, ready, with its
// driver) and `job` (a job package for the model in the jobs folder); the fault gets the first
// printer's emulated device. CP-D70DW/CP-D80DW pages and CP-D90DW panoramas are converted by the real
// service, in real time, while the clock runs on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "AppFixture.h"
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"
#include "mitsubishi/VarnixClient.h"
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu90.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/base/Format.h"

using zelo::Format;
using zelo::Value;

namespace {

enum class Filed { Printed, PrintedElsewhere, Failed, MayHavePrinted };

struct ExitPrinter {
  std::shared_ptr<emulators::EmulatedPrinter> device;
  WENDRO_USBPrinterPtr printer;
};

struct PageExits : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    WENDRO_USBPrinterMitsu1::registerClass();
    WENDRO_USBPrinterMitsu90::registerClass();
    ::chmod((home / "run").c_str(), 0700);
    setenv("ZELO_VARNIX", ZELO_VARNIX_EXECUTABLE, 1);
    setenv("PIXAVON_DATA_DIR", PIXAVON_DATA_FOLDER, 1);
    // The clock runs far ahead of a real conversion: its bound would pass while the service converts.
    VarnixClient::setAnswerSeconds(1e6);
  }
  void TearDown() override {
    AppFixture::TearDown();
    VarnixClient::setAnswerSeconds(0);
    for (const char* v : {"ZELO_VARNIX", "PIXAVON_DATA_DIR"}) unsetenv(v);
  }
  struct Row {
    const char* exit;
    std::function<void(ExitPrinter& first)> fault;
    Filed filed;
    const char* notification = "";  // the informative text of the job's notification, for a failure
    int64_t copies = 1;
    std::function<ExitPrinter(PageExits&, const std::string& serial)> attach = dnp620;
    std::function<void(PageExits&, const std::string& name, int64_t copies)> job = dnpJob;
    // The sheets the first printer counts, where a copy made before the fault counts though the job
    // was not printed.
    std::optional<int64_t> madeByFirst = std::nullopt;
    // The sheets the first printer's paper shows, where they are not what it counts: a page it took
    // though nobody could tell, a panorama's sections printed before the fault.
    std::optional<size_t> sheetsOfFirst = std::nullopt;
    size_t sheetsPerCopy = 1;  // a panorama's sections
  };

  // Each job's picture is of one colour, its own: a sheet tells the job it came from.
  struct Rgb {
    int r, g, b;
  };
  static constexpr Rgb kJobColours[] = {{220, 30, 30}, {30, 180, 40}, {30, 50, 220}};
  static size_t colourOf(const std::string& job) { return std::hash<std::string>{}(job) % std::size(kJobColours); }
  // The job's picture, in place of the one its package was made with.
  static void paintJob(const fs::path& contents, const std::string& name) {
    const Rgb c = kJobColours[colourOf(name)];
    writeClearPhoto(contents, name + ".png", 300, 200, uint8_t(c.r), uint8_t(c.g), uint8_t(c.b), 255);
  }
  // The job colour nearest the middle of a sheet (8-bit RGB, top row first).
  static size_t colourOfSheet(const zelo::Data& rgb, uint32_t width, uint32_t height) {
    const size_t at = (size_t{height} / 2 * width + width / 2) * 3;
    if (rgb.size() < at + 3) return SIZE_MAX;
    size_t best = SIZE_MAX;
    int bestDistance = INT32_MAX;
    for (size_t i = 0; i < std::size(kJobColours); ++i) {
      const int dr = rgb[at] - kJobColours[i].r, dg = rgb[at + 1] - kJobColours[i].g, db = rgb[at + 2] - kJobColours[i].b;
      if (const int d = dr * dr + dg * dg + db * db; d < bestDistance) {
        best = i;
        bestDistance = d;
      }
    }
    return best;
  }
  // The colour of each sheet a printer made, one entry a copy, in the order they came out.
  static std::vector<size_t> sheetsMade(ExitPrinter& p) {
    std::vector<size_t> made;
    auto add = [&](const auto& sheets, auto copiesOf) {
      for (const auto& s : sheets) made.insert(made.end(), copiesOf(*s), colourOfSheet(s->rgb(), s->width, s->height));
    };
    if (auto d = std::dynamic_pointer_cast<emulators::EmulatedDnpPrinter>(p.device))
      add(d->dnp().printedSheets(), [](const emu::DnpSheet& s) { return size_t(std::max(1, s.settings.copies)); });
    else if (auto m = std::dynamic_pointer_cast<emulators::EmulatedMitsuD90Printer>(p.device))
      add(m->mitsu().sheets(), [](const emu::MitsuD90Sheet& s) { return size_t(std::max<int>(1, s.copies)); });
    else if (auto m80 = std::dynamic_pointer_cast<emulators::EmulatedMitsuPrinter>(p.device))
      add(m80->mitsu().sheets(), [](const emu::MitsuSheet&) { return size_t(1); });
    return made;
  }

  static ExitPrinter dnp620(PageExits& f, const std::string& serial) {
    auto a = f.ready("DS620", 31, serial);
    return {a.device, a.printer};
  }
  // A DS40 with a 6 x 4 roll.
  static ExitPrinter dnp40(PageExits& f, const std::string& serial) {
    auto a = f.ready("DS40", 30, serial);
    return {a.device, a.printer};
  }
  static void dnpJob(PageExits& f, const std::string& name, int64_t copies) { dnpJobWith({})(f, name, copies); }
  // A DNP job whose page record is changed (a finish, a quality) before the application reads it.
  static std::function<void(PageExits&, const std::string&, int64_t)> dnpJobWith(
      std::function<void(WENDRO_PrintPage_DNP&)> change) {
    return [change](PageExits& f, const std::string& name, int64_t copies) {
      f.package(f.jobs(), name, 31, 4);
      paintJob(f.jobs() / (name + ".zeloprintjob") / "Contents", name);
      if (copies == 1 && !change) return;
      const fs::path record = f.jobs() / (name + ".zeloprintjob") / "printpage.printpage";
      auto page = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(
          WENDRO_PrintPage::printPageWithArchiveData(readBytes(record)));
      ASSERT_TRUE(page);
      page->setCopies(copies);
      if (change) change(*page);
      auto data = page->archivedData();
      ASSERT_TRUE(data);
      std::ofstream(record, std::ios::binary).write(reinterpret_cast<const char*>(data->data()), data->size());
    };
  }
  // A CP-D90DW with a full 6 x 8 roll; its pages need no conversion service.
  static ExitPrinter d90(PageExits& f, const std::string& serial) {
    auto device = std::make_shared<emulators::EmulatedMitsuD90Printer>(serial);
    device->mitsu().setMedia(15);
    auto printer = f.attach(device);
    f.advance(0.01);
    return {device, printer};
  }
  static void d90Job(PageExits& f, const std::string& name, int64_t copies) { mitsuJob(15, 128)(f, name, copies); }
  // A 6 x 14 panorama on the 6 x 8 roll: two sections, each a job of its own.
  static void panoramaJob(PageExits& f, const std::string& name, int64_t copies) { mitsuJob(15, 4232)(f, name, copies); }
  // A Mitsubishi job of any model for the media and layout.
  static std::function<void(PageExits&, const std::string&, int64_t)> mitsuJob(uint8_t media, uint64_t multicut) {
    return [media, multicut](PageExits& f, const std::string& name, int64_t copies) {
      const fs::path pkg = f.jobs() / (name + ".zeloprintjob");
      fs::create_directories(pkg / "Contents");
      paintJob(pkg / "Contents", name);
      auto page = WENDRO_PrintPageMitsu1::make();
      page->setMediaSize(media);
      page->setMulticut(multicut);
      page->setPrinterModel(WENDRO_PrinterModelAny);
      page->setCopies(copies);
      page->setInputImages(
          std::vector<zelo::Url>{zelo::Url::fileURLWithPath((pkg / "Contents" / (name + ".png")).string())});
      auto data = page->archivedData();
      ASSERT_TRUE(data);
      std::ofstream(pkg / "printpage.printpage", std::ios::binary)
          .write(reinterpret_cast<const char*>(data->data()), data->size());
    };
  }
  static emu::MitsuD90Printer& mitsu(ExitPrinter& p) {
    return std::static_pointer_cast<emulators::EmulatedMitsuD90Printer>(p.device)->mitsu();
  }
  // A CP-D80DW with a full 6 x 4 roll.
  static ExitPrinter d80(PageExits& f, const std::string& serial) {
    auto device = emulators::EmulatedMitsuPrinter::make("CP-D80DW", serial);
    device->mitsu().setMedia(2);
    auto printer = f.attach(device);
    f.advance(0.01);
    return {device, printer};
  }
  static void d80Job(PageExits& f, const std::string& name, int64_t copies) { mitsuJob(2, 128)(f, name, copies); }
  static emu::MitsuPrinter& mitsu80(ExitPrinter& p) {
    return std::static_pointer_cast<emulators::EmulatedMitsuPrinter>(p.device)->mitsu();
  }
  // Unplugs the printer once ready holds, looked at every quarter second of the clock while it is on
  // the bus: a fault at a point of the page that no single message marks.
  static void unplugOnce(const ExitPrinter& p, std::function<bool()> ready) {
    std::weak_ptr<emulators::EmulatedPrinter> weak = p.device;
    dispatch::Queue::global()->asyncAfter(0.25, [weak, ready = std::move(ready)]() mutable {
      auto device = weak.lock();
      if (!device || !device->isAttached()) return;
      if (ready()) return device->unplug();
      unplugOnce({device, nullptr}, std::move(ready));
    });
  }
  // Whether the printer has had the message: the page has reached it.
  template <class Engine>
  static bool received(const Engine& engine, const std::string& message) {
    auto names = engine.receivedMessages();
    return std::find(names.begin(), names.end(), message) != names.end();
  }

  static zelo::Data readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return zelo::Data(std::istreambuf_iterator<char>(in), {});
  }
  static emu::DnpPrinter& dnp(ExitPrinter& p) {
    return std::static_pointer_cast<emulators::EmulatedDnpPrinter>(p.device)->dnp();
  }

  void run(const Row& row, int n) {
    SCOPED_TRACE(row.exit);
    zelo::Settings::standard().setValue(Value(true), "prefActuallySendPrintCommand");
    desktop->notifications.clear();
    ExitPrinter second = row.attach(*this, "SNSECOND" + std::to_string(n));
    ExitPrinter first = row.attach(*this, "SNFIRST" + std::to_string(n));
    ASSERT_TRUE(first.printer && second.printer);
    row.fault(first);
    const std::string name = "exit" + std::to_string(n);
    row.job(*this, name, row.copies);
    rescan();
    const std::string filed = name + ".zeloprintjob";
    auto in = [&](const fs::path& folder) {
      auto names = fs::exists(folder) ? folderNames(folder) : std::vector<std::string>{};
      return std::find(names.begin(), names.end(), filed) != names.end();
    };
    // A hundred seconds of the clock, and longer while a conversion takes its real time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; (i < 400 || std::chrono::steady_clock::now() < deadline) && !in(printed()) && !in(failed()); ++i) {
      advance(0.25);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // What the printers took comes out within their print time.
    for (int i = 0; i < 120; ++i) advance(0.25);
    const bool printedJob = row.filed == Filed::Printed || row.filed == Filed::PrintedElsewhere;
    EXPECT_EQ(in(printed()), printedJob);
    EXPECT_EQ(in(failed()), !printedJob);
    const int64_t countedByFirst = row.madeByFirst.value_or(row.filed == Filed::Printed ? row.copies : 0);
    const int64_t madeBySecond = row.filed == Filed::PrintedElsewhere ? row.copies : 0;
    EXPECT_EQ(first.printer->currentPageCount(), countedByFirst);
    EXPECT_EQ(second.printer->currentPageCount(), madeBySecond);
    // The paper: as many sheets as the program counts (unless the row says why not), each of this job.
    const size_t colour = colourOf(name);
    EXPECT_EQ(sheetsMade(first),
              std::vector<size_t>(row.sheetsOfFirst.value_or(size_t(countedByFirst) * row.sheetsPerCopy), colour))
        << "the first printer's sheets (job colour " << colour << ")";
    EXPECT_EQ(sheetsMade(second), std::vector<size_t>(size_t(madeBySecond) * row.sheetsPerCopy, colour))
        << "the second printer's sheets (job colour " << colour << ")";
    if (printedJob) {
      EXPECT_TRUE(desktop->notifications.empty());
    } else {
      ASSERT_EQ(desktop->notifications.size(), 1u);
      EXPECT_EQ(desktop->notifications[0].title,
                Format(row.filed == Filed::Failed ? "Job %@ failed to print" : "Job %@ may have printed", filed));
      // A text ending in "*" is the start of the words, where the moment of a fault names the rest.
      const std::string want = row.notification;
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(desktop->notifications[0].informativeText.substr(0, want.size() - 1), want.substr(0, want.size() - 1))
            << desktop->notifications[0].informativeText;
      } else {
        EXPECT_EQ(desktop->notifications[0].informativeText, want);
      }
    }
    for (auto* p : {&first, &second}) p->device->unplug();
    settle();
  }
};

}  // namespace

TEST_F(PageExits, EveryExitOfADriverFilesTheJobWhereThePrintersWordPutsIt) {
  const Row rows[] = {
      {"DNP: the printer takes the page", [](ExitPrinter&) {}, Filed::Printed},
      // Before the first plane: the printer leaves while the page waits for room.
      {"DNP: unplugged in the buffer wait",
       [](ExitPrinter& p) {
         dnp(p).setMemoryFull(true);
         p.device->unplugOnCommand("INFO FREE_PBUFFER");
       },
       Filed::PrintedElsewhere},
      // Between planes: nothing printable went out without START.
      {"DNP: unplugged between planes", [](ExitPrinter& p) { p.device->unplugOnCommand("IMAGE MPLANE"); },
       Filed::PrintedElsewhere},
      // An earlier page left the roll short: the count read for this page is below its copies.
      {"DNP: the roll left short", [](ExitPrinter& p) { dnp(p).changeAtCommand("INFO FREE_PBUFFER", {.prints = 1}); },
       Filed::PrintedElsewhere, "", 2},
      // After START: the printer's word decides.
      {"DNP: refused after START", [](ExitPrinter& p) { dnp(p).changeAtCommand("CNTRL START", {.status = 1300}); },
       Filed::Failed, "Error:Paper Jam"},
      {"DNP: unplugged as START arrives", [](ExitPrinter& p) { p.device->unplugOnCommand("CNTRL START"); },
       Filed::MayHavePrinted,
       "Filed into \"Jobs Failed---NEW\" without printing it again: it may have printed (The printer was removed "
       "before it said whether it took the page); check the printer"},
      // A finish the printer cannot give (its firmware, read again before the page, is older than when
      // it was scored): never sent there, the other printer gives it.
      {"DNP: a finish this printer cannot give",
       [](ExitPrinter& p) { dnp(p).changeAtCommand("INFO FREE_PBUFFER", {.firmware = "DS620 1.10"}); },
       Filed::PrintedElsewhere, "", 1, dnp620, dnpJobWith([](WENDRO_PrintPage_DNP& p) { p.setOvercoat(21); })},
      // A finish no printer of any model gives: failed at once with its reason, never printed in gloss.
      {"DNP: a finish no printer gives", [](ExitPrinter&) {}, Filed::Failed,
       "Error:No printer can give the Light Matte finish", 1, dnp620,
       dnpJobWith([](WENDRO_PrintPage_DNP& p) { p.setOvercoat(31); })},
      // Nor a quality no command carries: it would print at the printer's own speed.
      {"DNP: a quality no printer gives", [](ExitPrinter&) {}, Filed::Failed,
       "Error:No printer can give the Low Speed quality", 1, dnp620,
       dnpJobWith([](WENDRO_PrintPage_DNP& p) { p.setQuality(20); })},
      // Copies: the printer makes them (one QTY); all of them count once it took the page.
      {"DNP: two copies taken", [](ExitPrinter&) {}, Filed::Printed, "", 2},
      // No answer to the STATUS after START, asked three times: it may be on paper, and nobody can tell.
      {"DNP: silent after START",
       [](ExitPrinter& p) {
         dnp(p).changeAtCommand("CNTRL START", {.answerFault = std::make_pair(std::string("STATUS"),
                                                                              emu::DnpPrinter::AnswerFault::Lose),
                                                .answerFaults = 3});
       },
       Filed::MayHavePrinted,
       "Filed into \"Jobs Failed---NEW\" without printing it again: it may have printed (The printer did not say "
       "whether it took the page); check the printer",
       1, dnp620, dnpJob, std::nullopt, 1},
      // A status the printer's table lacks: neither a yes nor a refusal.
      {"DNP: an unknown status after START", [](ExitPrinter& p) { dnp(p).changeAtCommand("CNTRL START", {.status = 1234}); },
       Filed::MayHavePrinted,
       "Filed into \"Jobs Failed---NEW\" without printing it again: it may have printed (The printer answered "
       "Unknown Status: 01234 after the start); check the printer"},
      // One buffer free, a page that needs both (6 x 8 at 600 dpi): it waits for the second, never sent
      // into a buffer too small.
      {"DNP: one free buffer for a page that needs two",
       [](ExitPrinter& p) {
         dnp(p).setPrintBuffers(1);
         dispatch::Queue::global()->asyncAfter(5.0, [d = p.device] {
           std::static_pointer_cast<emulators::EmulatedDnpPrinter>(d)->dnp().setPrintBuffers(2);
         });
       },
       Filed::Printed, "", 1, dnp620, dnpJobWith([](WENDRO_PrintPage_DNP& p) { p.setQuality(10); })},
      // A 2-inch cut the first printer's firmware (read again before the page) cannot make: never sent
      // there uncut, the other printer makes it.
      {"DNP: a cut the firmware cannot make",
       [](ExitPrinter& p) { dnp(p).changeAtCommand("INFO FREE_PBUFFER", {.firmware = "DS40 1.30"}); },
       Filed::PrintedElsewhere, "", 1, dnp40, dnpJobWith([](WENDRO_PrintPage_DNP& p) {
         p.setMediaSize(30);
         p.setMulticut(2);
         p.setCutMode(120);
       })},
      // A cut no printer of the page's model makes: failed at once with its reason.
      {"DNP: a cut no printer of the model makes", [](ExitPrinter&) {}, Filed::Failed,
       "Error:No DNP DS80 can make the 2-inch cut", 1, dnp620, dnpJobWith([](WENDRO_PrintPage_DNP& p) {
         p.setRequiredModel(std::string("DNP DS80"));
         p.setMediaSize(50);
         p.setMulticut(6);
         p.setCutMode(120);
       })},
      // No layout named: its media's own (6 x 4), which the 6 x 8 roll is cut into.
      {"DNP: no layout, on a larger roll", [](ExitPrinter&) {}, Filed::Printed, "", 1, dnp620,
       dnpJobWith([](WENDRO_PrintPage_DNP& p) {
         p.setMediaSize(30);
         p.setMulticut(0);
       })},
      // Neither a layout nor a media: nothing any printer could print; failed at once.
      {"DNP: neither layout nor media", [](ExitPrinter&) {}, Filed::Failed,
       "Error:The page names neither a layout nor a media", 1, dnp620, dnpJobWith([](WENDRO_PrintPage_DNP& p) {
         p.setMediaSize(0);
         p.setMulticut(0);
       })},

      // The other family, through the same printing step.
      {"CP-D90DW: the printer takes the page", [](ExitPrinter&) {}, Filed::Printed, "", 2, d90, d90Job},
      // Before the first write: the printer leaves while the page waits for room.
      {"CP-D90DW: unplugged in the memory wait",
       [](ExitPrinter& p) {
         mitsu(p).setMemoryFullFor(1000);
         dispatch::Queue::global()->asyncAfter(3.0, [d = p.device] { d->unplug(); });
       },
       Filed::PrintedElsewhere, "", 1, d90, d90Job},
      // No answer to the memory check from a printer still there: nothing went out, and the silent
      // printer takes no page until it answers, so the other one prints it.
      {"CP-D90DW: silent at the memory check", [](ExitPrinter& p) { mitsu(p).silenceAtNextMemoryCheckFor(1000); },
       Filed::PrintedElsewhere, "", 1, d90, d90Job},
      // After the data: the printer's word decides.
      {"CP-D90DW: a jam at the job", [](ExitPrinter& p) { mitsu(p).failSheet(1, 32); }, Filed::Failed,
       "Error:The printer did not print the page: Paper Jam (110)", 1, d90, d90Job},
      {"CP-D90DW: silent after the data", [](ExitPrinter& p) { mitsu(p).hangAfterNextJob(); }, Filed::MayHavePrinted,
       "Filed into \"Jobs Failed---NEW\" without printing it again: it may have printed (The printer did not confirm the "
       "page: no status reply after its data); check the printer",
       1, d90, d90Job, std::nullopt, 1},

      // The CP-D80DW: one pass a copy, each converted by the service after the printer had room.
      {"CP-D80DW: the printer takes the page", [](ExitPrinter&) {}, Filed::Printed, "", 1, d80, d80Job},
      // Before the first write: the printer leaves while the page waits for room.
      {"CP-D80DW: unplugged in the memory wait",
       [](ExitPrinter& p) {
         mitsu80(p).setMemoryFullFor(1000);
         unplugOnce(p, [&m = mitsu80(p)] { return received(m, "V3"); });
       },
       Filed::PrintedElsewhere, "", 1, d80, d80Job},
      {"CP-D80DW: silent at the memory check", [](ExitPrinter& p) { mitsu80(p).silenceAtNextMemoryCheckFor(1000); },
       Filed::PrintedElsewhere, "", 1, d80, d80Job},
      // After the data: the printer's word decides.
      {"CP-D80DW: a jam at the job", [](ExitPrinter& p) { mitsu80(p).failSheet(1, 32); }, Filed::Failed,
       "Error:The printer did not print the page: Paper Jam (110)", 1, d80, d80Job},
      {"CP-D80DW: silent after the data", [](ExitPrinter& p) { mitsu80(p).hangAfterNextJob(); }, Filed::MayHavePrinted,
       "Filed into \"Jobs Failed---NEW\" without printing it again: it may have printed (The printer did not confirm the "
       "page: no status reply after its data); check the printer",
       1, d80, d80Job, std::nullopt, 1},
      // Copies: each pass is a job the printer confirms.
      {"CP-D80DW: two copies taken", [](ExitPrinter&) {}, Filed::Printed, "", 2, d80, d80Job},
      // The second copy jams: the page was not printed, though the first copy is on paper and counts.
      {"CP-D80DW: a jam at copy 2 of 2", [](ExitPrinter& p) { mitsu80(p).failSheet(2, 32); }, Filed::Failed,
       "Error:The printer did not print the page: Paper Jam (110)", 2, d80, d80Job, 1},

      // A CP-D90DW panorama: printed only when the printer made every section.
      {"CP-D90DW panorama: all sections taken", [](ExitPrinter&) {}, Filed::Printed, "", 1, d90, panoramaJob,
       std::nullopt, std::nullopt, 2},
      // Before section 1: nothing of it went out.
      {"CP-D90DW panorama: unplugged in section 1's memory wait",
       [](ExitPrinter& p) {
         mitsu(p).setMemoryFullFor(1000);
         unplugOnce(p, [&m = mitsu(p)] { return received(m, "GD3"); });
       },
       Filed::PrintedElsewhere, "", 1, d90, panoramaJob, std::nullopt, std::nullopt, 2},
      {"CP-D90DW panorama: silent at section 1's memory check",
       [](ExitPrinter& p) { mitsu(p).silenceAtNextMemoryCheckFor(1000); }, Filed::PrintedElsewhere, "", 1, d90,
       panoramaJob, std::nullopt, std::nullopt, 2},
      // After a section's data: the printer's word on it decides; once a section is on paper the page
      // cannot wait again.
      // A section whose data went out may be partly on paper: a reprint could print it twice.
      {"CP-D90DW panorama: a jam in section 1", [](ExitPrinter& p) { mitsu(p).failSheet(1, 32); },
       Filed::MayHavePrinted,
       "Filed into \"Jobs Failed---NEW\" without printing it again: it may have printed (The printer did not print "
       "the page: Paper Jam (110) (panorama section 1 of 2): the printer may have printed part of it); check the "
       "printer",
       1, d90, panoramaJob},
      {"CP-D90DW panorama: silent after section 1's data", [](ExitPrinter& p) { mitsu(p).hangAfterNextJob(); },
       Filed::MayHavePrinted,
       "Filed into \"Jobs Failed---NEW\" without printing it again: it may have printed (The printer did not confirm the "
       "page: no status reply after its data (panorama section 1 of 2)); check the printer",
       1, d90, panoramaJob, std::nullopt, 1},
      // Between sections: section 1 printed, then the printer leaves. Where it is gone from (section 1's
      // confirmation, section 2's memory check or data) names the words; the verdict is the same.
      {"CP-D90DW panorama: unplugged between sections",
       [](ExitPrinter& p) { unplugOnce(p, [&m = mitsu(p)] { return m.sheets().size() == 1; }); },
       Filed::MayHavePrinted, "Filed into \"Jobs Failed---NEW\" without printing it again: it may have printed (*", 1,
       d90, panoramaJob, std::nullopt, 1},
      {"CP-D90DW panorama: a jam in section 2", [](ExitPrinter& p) { mitsu(p).failSheet(2, 32); },
       Filed::MayHavePrinted,
       "Filed into \"Jobs Failed---NEW\" without printing it again: it may have printed (The printer did not print "
       "the page: Paper Jam (110) (panorama section 2 of 2): the printer may have printed part of it); check the "
       "printer",
       1, d90, panoramaJob, std::nullopt, 1},
  };
  int n = 0;
  for (const Row& row : rows) run(row, ++n);
}

// The only printer falls silent at the page's memory check: the job waits, never filed as failed, and
// is not tried there again while the printer is silent; once a status request is answered the page is
// offered to it again and prints there.
TEST_F(PageExits, APageGivenBackByASilentPrinterPrintsThereOnceItAnswers) {
  zelo::Settings::standard().setValue(Value(true), "prefActuallySendPrintCommand");
  desktop->notifications.clear();
  ExitPrinter only = d90(*this, "SNSILENT");
  ASSERT_TRUE(only.printer);
  mitsu(only).silenceAtNextMemoryCheckFor(60);
  d90Job(*this, "silent", 1);
  rescan();
  const std::string filed = "silent.zeloprintjob";
  auto in = [&](const fs::path& folder) {
    auto names = fs::exists(folder) ? folderNames(folder) : std::vector<std::string>{};
    return std::find(names.begin(), names.end(), filed) != names.end();
  };
  auto checks = [&] {
    auto names = mitsu(only).receivedMessages();
    return std::count(names.begin(), names.end(), "GD3");
  };
  for (int i = 0; i < 200 && checks() == 0; ++i) advance(0.25);
  ASSERT_EQ(checks(), 1);
  // Silent for a minute: the page waits, and is not sent to the printer again meanwhile.
  for (int i = 0; i < 4 * 50; ++i) advance(0.25);
  EXPECT_FALSE(in(failed()));
  EXPECT_FALSE(in(printed()));
  EXPECT_EQ(checks(), 1) << "tried again on a printer that has not answered";
  EXPECT_FALSE(only.printer->isAcceptingJobs());
  for (int i = 0; i < 400 && !in(printed()) && !in(failed()); ++i) advance(0.25);
  EXPECT_TRUE(in(printed()));
  EXPECT_FALSE(in(failed()));
  EXPECT_EQ(only.printer->currentPageCount(), 1);
  EXPECT_EQ(mitsu(only).sheets().size(), 1u);
  EXPECT_EQ(checks(), 2);
  EXPECT_TRUE(desktop->notifications.empty());
  only.device->unplug();
  settle();
}

// A page queued at a printer that cannot start it (paused) is taken back at a change of the printers
// and offered again: when its label moves to another printer, and when a printer leaves after another
// became able to print it with no word of its own.
TEST_F(PageExits, AQueuedPageIsTakenBackAndOfferedAgainWhenItsLabelMovesOrAPrinterLeaves) {
  zelo::Settings::standard().setValue(Value(true), "prefActuallySendPrintCommand");
  desktop->notifications.clear();
  auto in = [&](const fs::path& folder, const std::string& job) {
    auto names = fs::exists(folder) ? folderNames(folder) : std::vector<std::string>{};
    return std::find(names.begin(), names.end(), job + ".zeloprintjob") != names.end();
  };
  auto printedOn = [&](const std::string& job, ExitPrinter& on, ExitPrinter& paused) {
    for (int i = 0; i < 400 && !in(printed(), job) && !in(failed(), job); ++i) advance(0.25);
    for (int i = 0; i < 120; ++i) advance(0.25);
    EXPECT_TRUE(in(printed(), job));
    EXPECT_EQ(sheetsMade(on), std::vector<size_t>{colourOf(job)});
    EXPECT_EQ(sheetsMade(paused), std::vector<size_t>{});
    EXPECT_TRUE(paused.printer->queuePages().empty());
  };
  // The fixture's application has not finished launching: the test tells it of each change as its
  // observers of the label map and of the registry do.
  auto labelled = [](const std::string& serial) {
    Value labels = Value::dict();
    labels.set("Front", Value(serial));
    zelo::Settings::standard().setValue(labels, kMapLabelToSerialNumber);
  };
  {
    SCOPED_TRACE("the label moved");
    ExitPrinter other = dnp620(*this, "SNLABELB");
    ExitPrinter paused = dnp620(*this, "SNLABELA");
    labelled("SNLABELA");
    paused.printer->setSuspended(true);
    dnpJobWith([](WENDRO_PrintPage_DNP& p) { p.setDestinationLabel(std::string("Front")); })(*this, "label", 1);
    rescan();
    for (int i = 0; i < 20; ++i) advance(0.25);
    ASSERT_EQ(paused.printer->queuePages().size(), 1u);
    labelled("SNLABELB");
    app->printerConfigurationUpdated(nullptr);  // as the application's observer of the label map does
    printedOn("label", other, paused);
    for (auto* p : {&other, &paused}) p->device->unplug();
    settle();
  }
  {
    SCOPED_TRACE("a printer left");
    auto wrongRoll = ready("DS620", 30, "SNLEAVEC");  // 6 x 4: no 6 x 8 page
    auto empty = ready("DS620", 31, "SNLEAVEB");
    empty.dnp().setRemainingPrints(0);
    readIdentity(empty.printer);
    ExitPrinter other{empty.device, empty.printer};
    ExitPrinter paused = dnp620(*this, "SNLEAVEA");
    paused.printer->setSuspended(true);
    dnpJob(*this, "leave", 1);
    rescan();
    for (int i = 0; i < 20; ++i) advance(0.25);
    ASSERT_EQ(paused.printer->queuePages().size(), 1u);
    // A new roll, seen by the status poll: no change of the printers is announced for it.
    empty.dnp().setRemainingPrints(50);
    for (int i = 0; i < 40; ++i) advance(0.25);
    ASSERT_EQ(paused.printer->queuePages().size(), 1u);
    wrongRoll.device->unplug();
    settle();
    app->printerConfigurationUpdated(nullptr);  // as the application's observer of the registry does
    printedOn("leave", other, paused);
    for (auto* p : {&other, &paused}) p->device->unplug();
    settle();
  }
  EXPECT_TRUE(desktop->notifications.empty());
}
