// The POSIX face of the file-system interface: the real file system on
// Linux, macOS and the BSDs. Each call is made here, with the Linux fast
// paths where the build has them (HAVE_..., from the checks of
// common/posix/CMakeLists.txt) and a fallback of POSIX.1-2008 calls alone
// for each of them. Every call returns 0 or the errno of the call that
// failed and retries on EINTR.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/disk.h"

// The working directory's file system as a run has learnt it: a call it
// refused once is not tried again in that run.
struct FsCalls {
  FsKind kind = FsKind::journal;
  bool noTmpfile = false;    // open(O_TMPFILE) refused
  bool noLink = false;       // link(2) refused: no hard links
  bool noRenameNew = false;  // renameat2(RENAME_NOREPLACE) refused
  bool hasLink = false;      // link(2) made a name
};

// The face. It holds what a run has open and has learnt (the working
// folder, kTmpDir, the lock, FsCalls), so each one is a run of its own:
// realDisk() is the program's, a test may make more.
class PosixDisk final : public Disk {
 public:
  PosixDisk() = default;
  PosixDisk(const PosixDisk&) = delete;
  PosixDisk& operator=(const PosixDisk&) = delete;
  // Lets go of every descriptor it still holds.
  ~PosixDisk() override;

  // What the run has learnt of the file system; openWork starts it afresh.
  // A test sets it to take the paths a file system that refuses the
  // stronger calls gets.
  FsCalls& calls() { return fs_; }

  // The working folder's descriptor. Every name the run meets is then
  // looked up, made, opened, named and removed relative to it, or to a
  // folder in it opened once without following a link (see folderAt).
  int openWork() override;
  // The lock: flock(2), else an fcntl(2) lock, on kTmpDir/kLockName, a
  // file made with permission bits 0600 that the exclusive holder writes
  // its process id into, removed (while held) by endCopies. Only a file of
  // the run's user (or the working folder's owner) is locked: kOthersFile
  // else, and kOthersFolder for such a kTmpDir; a shared lock is then not
  // taken (0). ENOTDIR when kTmpDir is a symbolic link.
  int lockWork(bool shared, bool wait) override;
  long lockHolder() override { return holder_; }
  void endWork() override;
  // statfs(2)'s f_type where the build has it, else FsKind::other.
  FsKind kind() override { return fs_.kind; }
  // Raises the soft limit of descriptors to the hard one and keeps a batch,
  // and the folders held open, to what that leaves.
  std::size_t batchLimit() override;
  std::string today() override;
  // Remove what a killed run left in kTmpDir: its hidden copies, and the
  // names a FUSE file system gave those removed while open.
  void beginCopies() override;
  void endCopies() override;

  int list(const std::string& folder, bool (*keep)(std::string_view),
           Names* names) override;
  // lstat(2): a link is never followed.
  Exists exists(const std::string& path, int* err, Entry* info) override;
  // Many names are looked up on two threads at once.
  void existsMany(const std::string& folder,
                  const std::vector<std::string>& names,
                  std::vector<Look>* out) override;
  Exists existsIn(Handle h, const std::string& name, int* err,
                  Entry* info) override;
  // Permission bits 0777 before the file-creation mask.
  // Every path call takes "name" in the working folder or "folder/name",
  // the folder through folderAt; a name in a folder that is a symbolic
  // link or another user's (see folderAt) is absent to the look-ups.
  int makeDir(const std::string& path) override;
  int removeName(const std::string& path) override;
  bool sameEntry(const std::string& a, const std::string& b) override;
  int mayWrite(const std::string& folder) override;

  // A file opened without following a link is a copy to compare: where the
  // run may, its access time is left alone (O_NOATIME, for the owner's
  // files and root).
  int openRead(const std::string& path, bool nofollow, Handle* h) override;
  int openReadIn(Handle h, const std::string& name, bool nofollow,
                 Handle* f) override;
  int read(Handle h, char* p, std::size_t n, std::size_t* got) override;
  // lseek(2) with SEEK_DATA where the system has it.
  std::uint64_t dataAt(Handle h, std::uint64_t at) override;
  int readAt(Handle h, char* p, std::size_t n, std::uint64_t at,
             std::size_t* got) override;
  int info(Handle h, Entry* e) override;
  void close(Handle h) override;

  // An unnamed file (O_TMPFILE) in folder, or where the file system
  // refuses one a hidden file (Pending::hidden) in kTmpDir, or in folder
  // itself when kTmpDir cannot be had; made with the message's (src)
  // permission bits, which it has in full before it is named. Written by
  // copy_file_range(2) (a reflink where the file system shares blocks), else
  // from head and pread(2)s of the rest; holes looked for only where the
  // message has fewer blocks than its size needs.
  int makeCopy(const std::string& from, Handle src, std::uint64_t size,
               std::string_view head, const std::string& folder,
               const std::string& fPath, Pending* p) override;
  // By the strongest call the file system has: linkat(2) of the unnamed
  // file; for a hidden file link(2) (the hidden name goes with dropCopy),
  // else renameat2(RENAME_NOREPLACE), else the existence test and
  // rename(2), which is sound only while the run holds its lock. The name
  // is made in the folder's handle, and kept for checkNamed to look at.
  int nameCopy(Pending* p, const std::string& path) override;
  void dropCopy(Pending* p) override;
  // Each folder that got names since the last call, looked at once
  // (fstatat(2)) against the identity its handle was opened with.
  void checkNamed(std::vector<std::string>* replaced) override;

  // A descriptor of its own, not following a link (ENOTDIR); kOthersFolder
  // as folderAt says.
  int openFolder(const std::string& path, Handle* h) override;
  void willMove(const std::string&, const std::string&,
                const std::string&) override {}
  // Only where the file system may have no hard links (FUSE and the
  // unknown), and link(2) is refused there.
  bool movesByCopy() override;
  // renameat2(RENAME_NOREPLACE), else linkat(2) (*linked), else the
  // existence test and renameat(2) (sound only under the run's lock).
  int moveStart(const std::string& from, Handle h, const std::string& to,
                bool* linked) override;
  int moveEnd(const std::string& from, Handle h,
              const std::string& to) override;
  int finishMove(const std::string& from, const std::string&) override {
    return removeName(from);
  }

  // syncfs(2) where the build has it, else sync(2).
  int flushAll() override;
  // fsync(2) (macOS: F_FULLFSYNC first). A folder's EINVAL, a file
  // system without fsync for folders, counts as done; a file's does not.
  int flush(Handle h) override;
  // fdatasync(2) (macOS: F_FULLFSYNC).
  int flushData(Handle h) override;
  // fsync(2) of the folder, its EINVAL counted as done (see flush).
  int flushFolder(const std::string& path) override;
  // As flush; a symbolic link is flushed with the folder that holds it.
  int flushIn(Handle h, const std::string& name) override;

 private:
  // A copy in the making: an unnamed file, or a hidden one (name, from the
  // working directory).
  struct TmpFile {
    int fd = -1;
    std::string name;
  };

  // What info() last saw of an open file: makeCopy's permission bits and
  // holes come from it. Let go with the file's descriptor (closeFile).
  struct Seen {
    int fd = -1;
    mode_t mode = 0;
    blkcnt_t blocks = 0;
  };

  // A folder of the working folder as the run holds it open: its
  // descriptor (-1 once let go, to keep descriptors for copies) and the
  // identity it had when first opened.
  struct Folder {
    int fd = -1;
    std::uint64_t dev = 0, ino = 0;
  };

  // The working folder's descriptor, or AT_FDCWD before openWork.
  int base() const;
  // The descriptor of folder name of the working folder ("" or ".": the
  // working folder), opened once a run without following a link (ENOTDIR
  // for one). Where others may write the working folder (group- or
  // other-writable, or sticky), a folder owned by neither the run's user
  // nor the working folder's is refused: kOthersFolder. kFolderMoved (and
  // the folder forgotten) when the folder opened again is not the one
  // first opened.
  // *id, when given, is what the run holds of it (for a folder of the
  // working folder).
  int folderAt(const std::string& name, int* fd, Folder* id = nullptr);
  // Splits path into the descriptor of its folder (folderAt) and its last
  // component, *leaf, a pointer into path; *id, when given, is what the
  // run holds of the folder (left alone for a name of the working folder).
  int at(const std::string& path, int* dirfd, const char** leaf,
         Folder* id = nullptr);
  // folderAt of a folder of the working folder (not "" or "."), found
  // among the few it found last when it is one of them.
  int recentFolder(std::string_view folder, int* dirfd, Folder* id = nullptr);
  // 0 when the name folder of the working folder is still the folder id
  // was opened as; kFolderMoved when another entry stands there or none.
  int sameFolder(const std::string& folder, const Folder& id);
  // 0 when files and folders of uid may be used here (see folderAt).
  int trusted(unsigned long uid) const;
  // Lets go of every folder descriptor it holds.
  void dropFolders();
  // Forgets what at() found last: called wherever a folder's descriptor
  // is closed.
  void forgetRecent();
  // Lets go of the folders' descriptors, keeping their identities, once
  // many are open: called where no descriptor of folderAt is in use.
  void trimFolders();
  // A descriptor of its own of folder name (see folderAt).
  int ownFolder(const std::string& name, int* fd);
  // Lets go of folder name and what the run knew of it.
  void forget(const std::string& name);
  // Records the name leaf made in the folder of the working folder held as
  // id, for checkMade to look at.
  void madeIn(std::string_view folder, const Folder& id, const char* leaf);
  // Looks at the folders of made_ (all, or only the one named folder):
  // where one was swapped, the names made in it go, it is forgotten and
  // its path is kept in replaced_. Called before a descriptor of made_ is
  // closed.
  void checkMade(const std::string* folder = nullptr);

  // kTmpDir, made when absent and opened without following a link once a
  // run; -1 when it cannot be had.
  int tmpDirFd();
  // The sub-folder k of kTmpDir for hidden copies, made when absent and
  // opened through kTmpDir's handle once a run; -1 when it cannot be had.
  int tmpSubFd(std::size_t k);
  // For folder "kTmpDir/k": tmpSub_[k] (-1 when not held); -2 for any other
  // folder.
  int tmpSubOf(std::string_view folder) const;
  // t's hidden name is gone (named or removed): one fewer in kTmpDir.
  void hiddenGone(TmpFile* t);
  // Closes the sub-folders of kTmpDir and, with remove, removes those left
  // empty.
  void dropTmpSubs(bool remove);
  // openDir of name in the folder at, refused (kOthersFolder, as folderAt
  // says) when its owner is not to be trusted.
  int openOwnDir(int at, const char* name, int* fd);
  // list() of the open folder fd, which it closes.
  int listFd(int fd, bool (*keep)(std::string_view), Names* names);
  // Creates a new temporary file for folder dir (see makeCopy), failing
  // (ENOTDIR) when dir is a symbolic link.
  // Made with permission bits mode (before the file-creation mask).
  int openTmp(const std::string& dir, mode_t mode, TmpFile* t);
  // 64 bits for a hidden name, drawn from the system's random numbers a
  // pool at a time (randomBits where they cannot be had).
  std::uint64_t drawBits(int tries);
  // Gives t the name path (see nameCopy); t->fd stays open.
  int linkTmp(TmpFile* t, const std::string& path);
  // Gives t the name leaf in the open folder dirfd, never replacing.
  int nameIn(TmpFile* t, int dirfd, const char* leaf);
  // The existence test's answer for a name in folder, which folderAt
  // refused with e (*err = e).
  Exists notEntered(const std::string& folder, int e, int* err);
  // Closes the file fd, and lets go of what info() saw of it.
  void closeFile(int fd);
  // Closes t and removes its hidden name if it has one. Safe to call twice.
  void dropTmp(TmpFile* t);
  // Removes the hidden files in kTmpDir.
  void clearTmpDir();
  // Whether link(2) makes names on the working directory's file system:
  // learnt from the run's links, else from one tried between two hidden
  // files in kTmpDir. True when that cannot be tried.
  bool linksWork();

  int work_ = -1;      // the working folder
  int tmpDir_ = -2;    // kTmpDir; -2 not yet opened, -1 not to be had
  int lockFile_ = -1;  // kLockName
  long holder_ = 0;    // the process that held it when lockWork last met it
  bool shared_ = false;          // others may make names in the working folder
  unsigned long workOwner_ = 0;  // the working folder's owner
  std::unordered_map<std::string, Folder, NameHash> folders_;
  // The folders at() found last, with their descriptors (-1: none).
  struct Recent {
    std::string name;
    Folder folder;  // fd -1: none
  };
  static constexpr std::size_t kRecent = 4;
  Recent recent_[kRecent];
  std::size_t nextRecent_ = 0;
  // The folders names were made in since checkNamed last looked: path,
  // handle and identity, and the names, each ended by a NUL. The first
  // madeCount_ are in use; the rest keep their room for the next batch.
  struct Made {
    std::string folder;
    Folder id;
    std::string leaves;
  };
  std::vector<Made> made_;
  std::size_t madeCount_ = 0;
  // by a folder's descriptor, its place in made_ plus one (0: none); a
  // place beyond madeCount_, or another folder's, is none
  std::vector<std::size_t> madeByFd_;
  std::vector<std::string> replaced_;  // found by checkMade, not yet told
  // Hidden copies are spread over sub-folders of kTmpDir, kPerSub of those
  // a batch holds at once in each: where a folder is searched entry by
  // entry for a name (FAT, exFAT), a new hidden name is then looked for
  // among a few dozen, not among all of a batch's.
  static constexpr std::size_t kSubs = 64, kPerSub = 64;
  std::vector<int> tmpSub_;     // -2 not yet made, -1 not to be had
  std::size_t hiddenLive_ = 0;  // hidden copies in kTmpDir under their names
  static constexpr std::size_t kPool = 32;
  std::uint64_t pool_[kPool] = {};
  std::size_t drawn_ = kPool;  // of pool_, the bits used
  std::size_t openFolders_ = 0;  // of folders_, those with a descriptor
  std::size_t maxFolders_ = 8;   // a few, until batchLimit knows more
  FsCalls fs_;
  Seen seen_;            // of the open file info() looked at last
  mode_t mask_ = 022;    // the file-creation mask, read by openWork
};
