// The first-run model sync: both model sets, file by file, on the sync run's connection.

#include <stdexcept>

#include "agent/vandrel_agent.h"
#include "link/frame.h"

namespace vandrel::agent {

void VandrelAgent::syncModels(link::Link& connection) {
  www_data_.reset();  // looked up afresh at the first model file
  // Put back once the batches are placed: here at the end, or by the run's failure handling.
  raised_descriptors_.emplace(kModelSyncDescriptorLimit);
  model_batch_.set_most_descriptors(raised_descriptors_->limit() >= kModelSyncDescriptorLimit ? kLargeModelBatchDescriptors
                                                                                              : kModelBatchDescriptors);
  // A model file's progress line goes out with those of its batch: one write for many.
  const local::AgentLog::Hold held(logger);
  std::string set_name = "migrate_formflow";
  for (;;) {
    link::send_msg(connection, "get_file_vandrel", set_name);
    const std::optional<link::FrameHeader> reply = link::recv_header(connection);
    if (!reply) throw std::runtime_error("vandrel closed the connection without a reply to get_file_vandrel");

    if (reply->action == "put_file_done") {
      // Its payload is read, within the limit of a held reply, and not examined.
      link::recv_payload(connection, *reply);
      // The set's last files go in place, and the set is on disk, before the next set or the
      // restart that loads it.
      place_model_batch(true);
      if (set_name != "migrate_formflow") {
        placer_.forget_folders();
        raised_descriptors_.reset();
        return;
      }
      set_name = "migrate_policy";
    } else {
      // A model file that cannot be decoded, placed or given to www-data is skipped without a
      // word; the set goes on and the file is not asked for again. A host that cannot take a file
      // (a full disk, say) ends the run: the model sync stays owed, and the next run fetches both
      // sets whole.
      receive_file_record(connection, *reply, FileUse::model);
    }
    logger.info("agent send act: get_file_vandrel   ,vandrel return act: " + reply->action);
  }
}

}  // namespace vandrel::agent
