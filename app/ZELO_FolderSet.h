#pragma once
// Folder sets: folders the operator names and chooses, each with a few values of its own (among them
// whether it is enabled). Every kind of set (this class and each subclass) keeps its own registry,
// loaded once from the settings store and written back there under the kind's class name half a
// second after the last change. The preferences window binds to a kind's `folderSets`, to the
// announcements "folderSets" and "enabledFolders" of the kind's class object and to each set's
// "name" and "URL".
//
// The registry is changed on the main thread only; other threads read its copy `folderSets()`. This
// file must never reach into the windows: what it needs of the desktop (the open panel, the file
// viewer, the beep) comes through ZELO_FolderSetServices, which the application installs.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/KeyedArchive.h"
#include "platform/base/Observable.h"
#include "platform/base/Url.h"
#include "platform/plist/Value.h"

class ZELO_FolderSet;
using ZELO_FolderSetPtr = std::shared_ptr<ZELO_FolderSet>;

// What the sets ask of the application; each member may be empty (then the request is logged and
// answered as cancelled or refused).
class QWidget;

struct ZELO_FolderSetServices {
  // An open panel from an options dictionary; the reply gets the response (1 OK) and the chosen paths.
  std::function<void(const zelo::Value::Dict& options,
                     std::function<void(int64_t response, const std::vector<std::string>& paths)> reply)>
      openPanel;
  // The same, hung on the given window (the one that asked) when there is one.
  std::function<void(const zelo::Value::Dict& options, QWidget* window,
                     std::function<void(int64_t response, const std::vector<std::string>& paths)> reply)>
      openPanelOnWindow;
  // Shows the item selected in the file viewer.
  std::function<void(const std::string& path)> reveal;
  std::function<void()> beep;
  // The application's open request for a job package (main thread); true when it took the package.
  std::function<bool(const zelo::Url& package)> openPackage;
  // The folder into which the open request moves packages, when one is set.
  std::function<std::optional<zelo::Url>()> jobsFolder;
  // Tells the operator of an item that cannot become a job (title, text, the item's path).
  std::function<void(const std::string& title, const std::string& text, const std::string& path)> notify;

  static ZELO_FolderSetServices& shared();
};

// The registry of one kind, and the kind's class object for its announcements.
class ZELO_FolderSetKind : public zelo::Observable {
 public:
  using Maker = std::function<ZELO_FolderSetPtr()>;
  // Registers the kind's class for archives (its superclass must be registered). makeDefaults fills
  // a registry for which nothing is stored; may be empty.
  ZELO_FolderSetKind(std::string className, const std::string& superclass, Maker make,
                     std::function<std::vector<ZELO_FolderSetPtr>()> makeDefaults = {});

  const std::string& className() const { return className_; }
  std::string keyForSavedFolderSets() const { return className_; }
  ZELO_FolderSetPtr makeEmpty() const { return make_(); }

  // The registry itself, loaded at the first call (whichever thread); main thread for changes.
  std::vector<ZELO_FolderSetPtr>& folderSetsPrivate();
  std::vector<ZELO_FolderSetPtr> folderSets();
  // Replaces the contents and announces "folderSets"; saves nothing.
  void setFolderSets(std::vector<ZELO_FolderSetPtr> sets);
  void addFolderSet(const ZELO_FolderSetPtr& set);
  void removeFolderSet(const ZELO_FolderSetPtr& set);
  ZELO_FolderSetPtr folderSetWithName(const std::string& name);
  std::vector<ZELO_FolderSetPtr> enabledFolders();
  // The name made unique within the kind, ignoring case. `self`, when given, is left out of the
  // comparison: a set keeps its own name.
  std::string validateName(const std::string& name, const ZELO_FolderSet* self = nullptr);

  // A save 0.5 s after the last request of a burst (main queue).
  void saveFolderSets();
  // Writes a requested save now; the application calls it as it quits.
  void savePendingFolderSets();
  // Every kind that has a save pending writes it now.
  static void saveAllPendingFolderSets();

  std::vector<ZELO_FolderSetPtr> folderSetsFromSavedData();
  void updateFromSavedData();
  // Collapsed (0.1 s): calls every observer's block with the kind's sets.
  void updateFolderSets();
  void addObserver(const std::shared_ptr<void>& observer, std::function<void(const std::vector<ZELO_FolderSetPtr>&)> block);
  void removeObserver(const std::shared_ptr<void>& observer);

 private:
  void load();
  void saveNow();

  std::string className_;
  Maker make_;
  std::function<std::vector<ZELO_FolderSetPtr>()> makeDefaults_;
  std::once_flag loadOnce_;
  std::vector<ZELO_FolderSetPtr> sets_;
  mutable std::mutex copyMutex_;  // guards sets_ against readers of the copy on other threads
  std::atomic<bool> savePending_{false};
  zelo::ObservationToken settingsObservation_;
  struct Observer {
    std::weak_ptr<void> observer;
    std::function<void(const std::vector<ZELO_FolderSetPtr>&)> block;
  };
  std::mutex observersMutex_;
  std::vector<Observer> observers_;
};

class ZELO_FolderSet : public zelo::archive::Codable,
                       public zelo::Observable,
                       public std::enable_shared_from_this<ZELO_FolderSet> {
 public:
  static constexpr const char* kClassName = "ZELO_FolderSet";
  static std::shared_ptr<ZELO_FolderSet> makeWithNameURL(const std::string& name, const zelo::Url& url);
  static std::shared_ptr<ZELO_FolderSet> makeWithName(const std::string& name);
  ~ZELO_FolderSet() override;

  // ---- the kind (class operations) ----
  static ZELO_FolderSetKind& kind();
  virtual ZELO_FolderSetKind& folderSetKind() const { return kind(); }
  static std::vector<ZELO_FolderSetPtr> folderSets() { return kind().folderSets(); }

  // ---- the set ----
  const std::string& name() const { return name_; }
  void setName(const std::string& name);
  // The stored folder; a bookmark, when the set has one, is resolved first and only reported on.
  zelo::Url URL() const;
  virtual void setURL(const zelo::Url& url);
  std::optional<zelo::Data> bookmark() const;
  void setBookmark(std::optional<zelo::Data> bookmark);
  zelo::Value::Dict properties() const;
  void setProperties(zelo::Value::Dict properties);
  std::string uuid();
  virtual bool enabled() const;
  virtual void setEnabled(bool enabled);
  // Shows the folder in the file viewer, or beeps when it is not an existing folder.
  void reveal();
  // The open panel for a new folder; OK sets it through setURL.
  // The panel hangs on the sender's window, when a window asks.
  void choose(QWidget* senderWindow = nullptr);
  std::optional<zelo::Data> bookmarkData() const;
  void resolveBookmark() const;

  bool isEqual(const ZELO_FolderSet& other) const;
  size_t hash() const;
  std::string description() const;
  virtual ZELO_FolderSetPtr copy() const;

  std::string archiveClassName() const override { return kClassName; }
  void encodeWithCoder(zelo::archive::KeyedArchiver& coder) const override;
  bool initWithCoder(zelo::archive::KeyedUnarchiver& coder);

 protected:
  ZELO_FolderSet() = default;
  void initWithNameURL(const std::string& name, const zelo::Url& url);
  // A set of the kind T with the name and folder; the kind is made first, which registers its class
  // for archives.
  template <class T>
  static std::shared_ptr<T> makeOfKind(const std::string& name, const zelo::Url& url) {
    auto s = std::static_pointer_cast<T>(T::kind().makeEmpty());
    s->initWithNameURL(name, url);
    return s;
  }

 private:
  zelo::Url url_;
  std::string name_;
  mutable std::mutex mutex_;  // properties_ and bookmark_ are read and written from any thread
  zelo::Value::Dict properties_;
  std::optional<zelo::Data> bookmark_;
  std::optional<std::string> uuid_;
};
