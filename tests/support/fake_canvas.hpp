// The canvas side of the fake platform for one project: delivery capabilities, attachments with
// scripted status sequences, chunked upload sessions that keep their parts, and resources that are
// available once completed (with the type and MIME type their session declared). Installed as routes on a FakeServer (after FakeAccounts, whose project
// route it refines); every answer is built from state kept here under a mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace tandrel::test {

class FakeCanvas {
 public:
  FakeCanvas(FakeServer& server, std::string project_id);
  FakeCanvas(const FakeCanvas&) = delete;
  FakeCanvas& operator=(const FakeCanvas&) = delete;

  struct Upload {
    nlohmann::json init;  // the session request body
    std::uint64_t chunk_size = 0;
    std::map<std::uint64_t, std::string> parts;
    std::vector<std::uint64_t> part_order;   // every accepted PUT, in order
    std::optional<nlohmann::json> complete;  // the completion body
    std::optional<std::string> resource_id;
  };
  struct Attachment {
    std::vector<nlohmann::json> accepts;  // accept bodies
    int retries = 0;
    std::size_t polls = 0;
  };

  // Changes take effect for the next request.
  void set_capabilities(nlohmann::json data);
  nlohmann::json default_capabilities() const;
  void set_chunk_size(std::uint64_t size);
  // Statuses answered in turn for an operation's attachment (the last repeats); the default for
  // operations without a script is `default_status`.
  void script_status(const std::string& operation_id, std::vector<std::string> statuses);
  void set_default_status(std::string status);
  // The next PUT of this part number answers 500 (once).
  void fail_part_once(std::uint64_t part);
  // The next completion answers 500 after recording the resource (the answer is lost).
  void fail_complete_once();

  std::map<std::string, Upload> uploads() const;
  std::map<std::string, Attachment> attachments() const;
  // Bytes of a completed resource, parts joined in order.
  std::string resource_bytes(const std::string& resource_id) const;

 private:
  std::string status_for(const std::string& operation_id, std::size_t poll) const;
  nlohmann::json attachment_data(const std::string& operation_id, const std::string& status) const;

  std::string project_id_;
  mutable std::mutex mu_;
  nlohmann::json capabilities_;
  std::uint64_t chunk_size_ = 1024;
  std::string default_status_ = "delivered";
  std::map<std::string, std::vector<std::string>> scripts_;
  std::set<std::uint64_t> failing_parts_;
  bool fail_complete_ = false;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, Attachment> attachments_;
  std::map<std::string, std::string> resources_;  // resource ID -> upload ID
  int next_upload_ = 0;
};

}  // namespace tandrel::test
