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
