// The country database ("geo.mmdb" in the asset directory), read with libmaxminddb.
//
// Opened on the first lookup and kept open for the life of the object; a failed open is
// reported to that lookup and tried again by the next one. Concurrent first lookups open the
// file only once; lookups on an open database run concurrently without a lock. A missing or
// corrupt file is a lookup error, never a crash. The open reads the file from disk: the first
// lookup of a process blocks for that long.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/result/result.h"

struct MMDB_s;

namespace ondrix::app::router {

class GeoIPDatabase {
 public:
  // `path` is resolved at the first lookup; by default the asset location of "geo.mmdb".
  explicit GeoIPDatabase(std::string path = {});
  ~GeoIPDatabase();
  GeoIPDatabase(const GeoIPDatabase&) = delete;
  GeoIPDatabase& operator=(const GeoIPDatabase&) = delete;

  // The record's country -> iso_code for a 4- or 16-byte address; the empty text when the
  // address is not in the database or its record has no code.
  corvane::Result<std::string> LookupCountry(std::span<const uint8_t> ip);

 private:
  corvane::Result<MMDB_s*> Open();

  std::string path_;
  std::mutex open_mu_;
  std::unique_ptr<MMDB_s> db_storage_;
  std::atomic<MMDB_s*> db_{nullptr};
};

// The process-wide database of the asset directory.
GeoIPDatabase& geoipDB();

}  // namespace ondrix::app::router
