// ProxyRecord: the log record of one proxied TCP flow or one DNS lookup, and InsertRecord, which
// stamps its end and hands it to the optional record sink (DBService).
//
// The flow handler makes the record, the dispatcher sets its Tag and (after sniffing) its Target
// while the flow's other tasks may read them, so those two texts sit behind the record's own
// lock; the byte counts are 64-bit atomics. The remaining fields are written by the record's
// maker before InsertRecord and read only by the sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result/result.h"

namespace corvane::stats {

// Nanoseconds since 1970-01-01 00:00:00 UTC.
std::int64_t NowUnixNano();

class ProxyRecord {
 public:
  ProxyRecord() = default;
  ProxyRecord(const ProxyRecord&) = delete;
  ProxyRecord& operator=(const ProxyRecord&) = delete;

  // "tcp:host:port" for flows; the DNS server's name with "udp:" turned into "dns:" for lookups.
  std::string Target() const;
  void SetTarget(std::string v);
  // The outbound's tag; "cached" for a lookup answered from the DNS client's cache.
  std::string Tag() const;
  void SetTag(std::string v);

  void AddUploadBytes(std::int64_t n) { upload_.fetch_add(n, std::memory_order_relaxed); }
  void AddDownloadBytes(std::int64_t n) { download_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t UploadBytes() const { return upload_.load(std::memory_order_relaxed); }
  std::int64_t DownloadBytes() const { return download_.load(std::memory_order_relaxed); }

  std::int64_t StartTime = NowUnixNano();
  std::int64_t EndTime = 0;       // set by InsertRecord
  std::int32_t RecordType = 0;    // 0 proxied flow, 1 DNS lookup
  std::int32_t DNSQueryType = 0;  // 0 IPv4 only, 1 IPv6 only, 2 both
  std::string DNSRequest;
  std::string DNSResponse;  // the addresses joined with ",", or "failed to query ips: ..."
  std::int32_t DNSNumIPs = 0;

 private:
  mutable std::mutex mu_;  // guards target_ and tag_
  std::string target_;
  std::string tag_;
  std::atomic<std::int64_t> upload_{0};
  std::atomic<std::int64_t> download_{0};
};

// The record sink. Calls are serialised process-wide, so an implementation needs no lock.
class DBService {
 public:
  virtual ~DBService() = default;
  virtual Result<void> InsertProxyLog(std::string_view target, std::string_view tag, std::int64_t start_time,
                                      std::int64_t end_time, std::int64_t upload_bytes, std::int64_t download_bytes,
                                      std::int32_t record_type, std::int32_t dns_query_type,
                                      std::string_view dns_request, std::string_view dns_response,
                                      std::int32_t dns_num_ips) = 0;
};

// The process-wide sink slot; empty unless a sink is installed.
void SetDefaultDBService(std::shared_ptr<DBService> sink);
std::shared_ptr<DBService> DefaultDBService();

// Sets EndTime to now, then passes the record to the sink, if any (its error is dropped: a record
// that cannot be stored never fails the flow). The record is not kept.
void InsertRecord(ProxyRecord& record);

}  // namespace corvane::stats
