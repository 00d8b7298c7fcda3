/*
 * Tests the one-shot reply channel, the cross-thread event queue and headless handling of shell
 * events. A Reply calls its callback once, either with the answer sent or with nullopt when it is
 * destroyed unanswered. Proxies post into the queue from any thread and take() returns the events
 * in posting order. Once the queue is gone, a proxy drops what it posts, and dropping an Approve
 * closes its reply. handle_headless returns whether the program keeps running.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shell/headless.h"

namespace tessary {
namespace {

// Builds an approval event whose reply reports to on_answer.
shell_event::Approve approval(Reply<Decision>::Callback on_answer) {
  shell_event::Approve a;
  a.device = "Ana";
  a.reply = Reply<Decision>(std::move(on_answer));
  return a;
}

TEST(Reply, AnswersOnceAndADroppedChannelSaysNoAnswer) {
  std::vector<std::optional<Decision>> got;
  {
    Reply<Decision> reply([&](std::optional<Decision> d) { got.push_back(d); });
    EXPECT_TRUE(reply.unused());
    EXPECT_TRUE(reply.send(Decision::always));
    // A second send returns false and does not reach the callback; got ends with one entry from
    // each reply.
    EXPECT_FALSE(reply.send(Decision::refuse));
  }
  {
    Reply<Decision> dropped([&](std::optional<Decision> d) { got.push_back(d); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Decision::always);
  EXPECT_EQ(got[1], std::nullopt);
}

TEST(EventQueue, PostsFromAnyThreadInOrderAndDropsWhenGone) {
  ShellProxy orphan;
  {
    EventQueue queue;
    orphan = queue.proxy();
    std::thread poster([p = queue.proxy()] {
      for (int i = 0; i < 3; ++i) p.post(shell_event::Command{std::to_string(i)});
    });
    poster.join();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(std::get<shell_event::Command>(queue.take()).text, std::to_string(i));
    EXPECT_FALSE(queue.try_take());
  }
  // The shell is gone: posting drops the event and closes its reply channel at once.
  std::optional<Decision> answer = Decision::accept;
  orphan.post(approval([&](auto d) { answer = d; }));
  EXPECT_EQ(answer, std::nullopt);
}

TEST(Headless, AnswersAsAnUnreachableShell) {
  int shown = 0;
  HeadlessHooks hooks{.show_pairing = [&] { ++shown; }, .before_quit = nullptr};
  std::optional<Decision> decision = Decision::accept;
  ShellEvent approve = approval([&](auto d) { decision = d; });
  EXPECT_TRUE(handle_headless(approve, hooks));
  // Replacing the held event destroys the Approve, which closes its reply; the decision is checked
  // only after that.
  approve = shell_event::ShowPair{};  // the approval event is gone: its channel closed
  EXPECT_EQ(decision, std::nullopt);

  struct Case {
    std::string command;
    bool keeps_running;
    int shows;
  };
  // Only an exact first word counts, with tab as the separator, so "show\textra" shows the pairing
  // window but " show" and "Quit" do nothing; only "quit" stops the program.
  for (const Case& c : std::vector<Case>{{"show", true, 1},
                                         {"show\textra", true, 1},
                                         {" show", true, 0},
                                         {"Quit", true, 0},
                                         {"quit", false, 0}}) {
    shown = 0;
    ShellEvent e = shell_event::Command{c.command};
    EXPECT_EQ(handle_headless(e, hooks), c.keeps_running) << c.command;
    EXPECT_EQ(shown, c.shows) << c.command;
  }
}

}  // namespace
}  // namespace tessary
