// What a run has learnt about the numbered names of a copy, FileDate.eml,
// FileDate-2.eml, FileDate-3.eml, ... in one folder, so that each message
// of a long chain goes on where the one before it stopped instead of
// walking the chain again, and opens only copies of its own size.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/common.h"  // Bytes
#include "common/disk.h"

struct Batch;
struct Message;

// One chain: names[i] is about the name numbered i + 1 (1 has no number).
// Every one of them is taken; the name after the last is the first the run
// knows nothing of. Only chains of two names or more are kept: a chain of
// one costs one existence test to learn again.
struct Chain {
  struct Name {
    uint64_t size : 61;   // its bytes, when it is a regular file
    uint64_t file : 1;    // a regular file: it may hold a message's bytes
    uint64_t hashed : 1;  // hash is of its bytes: made by the run, or read
                          // whole once by a message of its size
    uint64_t mine : 1;    // a copy this run made
    uint32_t hash;
    uint32_t nextSame;  // 1 + the index of the next file of its size, or 0
  };
  // A copy this run made that is not yet known to stand under its name:
  // the batch's copies[copy], made as the file dev/ino.
  struct Unsure {
    uint32_t index;
    size_t copy;
    uint64_t dev;
    uint64_t ino;
  };
  std::vector<Name> names;
  // size -> the first and the last index of the files of that size
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> bySize;
  std::vector<Unsure> unsure;  // in the order of their index
};

// Every chain of a run, by FolName + "/" + FileDate. Chains of fewer than
// kLongChain names are let go whenever there are more than kMaxChains:
// they cost little to learn again. Longer ones stay for the run; they take
// 16 bytes a name (and a few for each size among them).
struct Chains {
  static constexpr size_t kMaxChains = 32768;
  static constexpr size_t kLongChain = 16;
  std::unordered_map<std::string, Chain, NameHash> byKey;
  std::string key;  // reused from one look-up to the next
  Bytes copy;       // an existing copy read whole, to compare and hash it
};

// The outcome of looking for a copy's name.
enum class Found {
  same,     // a byte-identical copy stands there, or waits in the batch
  free,     // the name is free
  failed,   // a name could not be checked; the failure is told
  tooLong,  // a name is longer than the file system takes (untold)
};

// The first name FolName/FileDate[-k].eml, k = 1, 2, ..., that is free or
// holds (or will hold, from the batch) exactly the bytes of m, as the
// existence test and the batch see them. same: *dep is the index in
// b->copies of the identical copy, or -1 when it is on disk. free: *k is
// the free name's number and *fPath the name (else *fPath holds no name
// to use). What is learnt goes into b->chains.
Found findName(const Message& m, const std::string& FileDate,
               const std::string& FolName, Batch* b, long* dep, long* k,
               std::string* fPath);

// Tells b->chains that b->copies[copy], a copy of m made in the open file
// fd, is to get the name numbered k of its chain, which findName found
// free.
void madeCopy(const Message& m, const std::string& FileDate,
              const std::string& FolName, Batch* b, long k, size_t copy,
              Handle fd);
