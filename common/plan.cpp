#include "common/plan.h"

Plan planFor(FsKind k) {
  Plan p;
  switch (k) {
    case FsKind::journal:  // names reach the disk in order, after the data
      p.data = DataFlush::all;
      p.fileAfterFolders = true;
      p.atEnd = EndFlush::all;
      break;
    case FsKind::overlay:  // syncfs reaches the upper layer, names in no order
      p.data = DataFlush::all;
      p.flushNames = true;
      p.twoStepMoves = true;
      p.atEnd = EndFlush::all;
      break;
    case FsKind::memory:
      p.fileAfterFolders = true;
      break;
    case FsKind::device:
      p.data = DataFlush::oneFile;
      p.flushNames = true;
      p.fileAfterFolders = true;
      p.twoStepMoves = true;
      p.atEnd = EndFlush::theNames;
      break;
    // Measured in a guest kernel (tests/guest/probe.py): syncfs writes all
    // but sends the drive no cache flush on vfat and ntfs3; exfat's own
    // flushes in syncfs come from marking the volume clean, which nothing
    // orders after the FAT and bitmap blocks of syncfs's first, unwaited
    // pass. An fsync of any file then sends one after all of it. The
    // names, unjournaled, are flushed before a message leaves on them.
    case FsKind::vfat:
    case FsKind::exfat:
    case FsKind::ntfs3:
      p.data = DataFlush::allThenFile;
      p.flushNames = true;
      p.fileAfterFolders = true;
      p.namesByAll = true;
      p.namesByRename = true;
      p.twoStepMoves = true;
      p.stableIds = k == FsKind::ntfs3;  // FAT's numbers are made up on read
      p.atEnd = EndFlush::allThenFile;
      p.listsBackup = k != FsKind::ntfs3;  // ntfs3 looks names up in a B-tree
      break;
    case FsKind::nfs:
    case FsKind::smb:
    case FsKind::other:
      p.data = DataFlush::eachCopy;
      p.flushNames = true;
      p.fileAfterFolders = true;
      p.twoStepMoves = true;
      p.stableIds = false;
      p.atEnd = EndFlush::theNames;
      break;
  }
  return p;
}
