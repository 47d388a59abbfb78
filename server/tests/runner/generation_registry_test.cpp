// The registry of running generations and the job registry: reservation, ownership on removal,
// signalling an ended generation, and jobs that never change once finished.
#include <gtest/gtest.h>

#include "hub/job_registry.hpp"
#include "runner/checkpoint.hpp"
#include "runner/generation_registry.hpp"
#include "runner/turn_tasks.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;

TEST(GenerationRegistry, OneReservationPerChatAndRemovalOnlyByItsOwner) {
  runner::GenerationRegistry reg;
  // Two owners compete for the same chat id. Their cells are distinct pointers, which is what lets
  // the registry tell one turn's reservation from another's.
  rt::CancelOwner first, second;
  EXPECT_TRUE(reg.reserve("c", first.cell()));
  EXPECT_FALSE(reg.reserve("c", second.cell()));
  // The refused reservation of "c" left nothing behind, so "c" is still the sole entry. The answer
  // changes once "d" is reserved.
  EXPECT_FALSE(reg.has_other_than("c"));
  EXPECT_TRUE(reg.reserve("d", second.cell()));
  EXPECT_TRUE(reg.has_other_than("c"));

  // Unlock takes whatever is there; a newer turn then registers; the old one cannot remove it.
  EXPECT_EQ(reg.remove("c"), first.cell());
  rt::CancelOwner newer;
  ASSERT_TRUE(reg.reserve("c", newer.cell()));
  // An ended turn may clean up late. Comparing cells, not just chat ids, keeps that clean-up from
  // dropping the newer turn's reservation.
  EXPECT_FALSE(reg.remove_if_own("c", first.cell().get()));
  EXPECT_TRUE(reg.holds("c", newer.cell().get()));
  EXPECT_TRUE(reg.remove_if_own("c", newer.cell().get()));
  EXPECT_FALSE(reg.contains("c"));
}

TEST(GenerationRegistry, SignalSetsTheFlagOnlyWhileItsGenerationRuns) {
  runner::GenerationRegistry reg;
  EXPECT_FALSE(reg.signal("none"));
  auto owner = std::make_unique<rt::CancelOwner>();
  auto cell = owner->cell();
  ASSERT_TRUE(reg.reserve("c", cell));
  EXPECT_TRUE(reg.signal("c"));
  EXPECT_TRUE(cell->cancelled());

  rt::CancelOwner gone_owner;
  auto gone = gone_owner.cell();
  ASSERT_TRUE(reg.reserve("e", gone));
  // Assigning a fresh owner gives up the old one, while the registry entry and the local cell
  // pointer both remain. A signal therefore still finds the entry but leaves the flag unset.
  gone_owner = rt::CancelOwner();  // the generation has ended
  EXPECT_TRUE(reg.signal("e"));    // found, but nothing to stop
  EXPECT_FALSE(gone->cancelled());
}

TEST(JobRegistry, OrphaningTouchesOnlyTheChatsRunningJobsAndFinishedJobsStayFinished) {
  hub::JobRegistry jobs;
  auto add = [&](std::string id, std::string owner, std::string status) {
    hub::JobRecord r;
    r.id = std::move(id);
    r.owner = std::move(owner);
    // This must come before the next line, which moves the status string away.
    r.done = status != "running";
    r.status = std::move(status);
    jobs.insert(std::move(r));
  };
  add("a", "c", "running");
  add("b", "c", "done");
  add("x", "other", "running");
  // Of the three jobs just "a" counts: "b" is already finished and "x" belongs to another chat.
  EXPECT_EQ(jobs.orphan_chat_jobs("c"), 1u);
  EXPECT_EQ(jobs.get("a")->status, "orphaned");
  EXPECT_TRUE(jobs.get("a")->task.stop_requested());
  EXPECT_FALSE(jobs.update_job("a", "done", "late", ""));
  EXPECT_EQ(jobs.get("a")->status, "orphaned");
  EXPECT_EQ(jobs.get("b")->status, "done");
  EXPECT_EQ(jobs.get("x")->status, "running");
  EXPECT_TRUE(jobs.update_job("x", "done", "out", ""));
  EXPECT_TRUE(jobs.get("x")->done);
  EXPECT_TRUE(hub::new_job_id().starts_with("job-"));
  // The prefix takes 4 characters, which leaves 32 for the rest of the id.
  EXPECT_EQ(hub::new_job_id().size(), 36u);

  // Past 80 records an insert first drops the finished ones.
  for (int i = 0; i < 90; ++i) add("f" + std::to_string(i), "c", "done");
  // The records before this one are all finished by now, so the clean-up may drop them, but a
  // running job has to survive.
  add("last", "c", "running");
  EXPECT_LE(jobs.list().size(), 82u);
  EXPECT_TRUE(jobs.get("last"));
}

TEST(Checkpoint, IntervalZeroStartsNoTask) {
  qyx::testing::ScopedEnv off("QYX_CHECKPOINT_SECS", "0");
  // The task counter is shared by the process, so the test compares with an earlier reading
  // instead of expecting zero.
  const std::size_t before = runner::turn_tasks().running();
  runner::CheckpointStop stop = runner::spawn_checkpoint_task({});
  EXPECT_EQ(runner::turn_tasks().running(), before);
  stop.stop();
}
