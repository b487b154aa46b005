/*
 * Checks which edits a state lets through and what comes out of them. An Edit goes into applying,
 * which gives a variant holding either the resulting state or a Refusal and leaves the state it
 * was called on untouched, so results can be compared with their origin. While locked, an edit
 * that would loosen the blocking is refused, and unlocking has to name the challenge the lock
 * holds, if it holds one. The Lock tests at the end cover which challenge is announced for which
 * action and when pairing is refused.
 */
#include "VantryCore/VantryState.hpp"

#include <gtest/gtest.h>

#include "VantryCore/Bytes.hpp"

namespace vantry {
namespace {

using ChangeSignature::Action;

Domain domain(const char* text) { return *Domain::make(text); }

// In the edits below, c is the challenge the helper states hold, d the one an edit brings for the
// next state, and e one that matches neither.
const Challenge c = *Challenge::make(Bytes(32, 1));
const Challenge d = *Challenge::make(Bytes(32, 2));
const Challenge e = *Challenge::make(Bytes(32, 3));

// Two calls with the same challenge give equal states, which lets a test compare against a fresh
// one.
VantryState lockedWith(std::optional<Challenge> challenge) {
  return VantryState(Lock::locked(100.5, challenge), Blocklist({domain("example.com")}), false);
}
VantryState unlocked() {
  return VantryState(Lock::unlocked(c), Blocklist({domain("example.com")}), false);
}

// The reference points into the variant, so with a temporary it is valid only until the end of the
// full expression: use it there or copy it with const auto. If the result is a Refusal, std::get
// throws and the test fails.
const VantryState& applied(const std::variant<VantryState, Refusal>& result) {
  return std::get<VantryState>(result);
}

TEST(VantryState, UnlockedPermitsEveryEdit) {
  const auto state = unlocked();
  for (const auto& edit : {Edit::lock(1, d), Edit::unlock(e, d), Edit::add(domain("a.b")),
                           Edit::remove(domain("example.com")), Edit::setBlocksAgents(true)}) {
    EXPECT_TRUE(state.permits(edit));
  }
  EXPECT_FALSE(applied(state.applying(Edit::remove(domain("example.com"))))
                   .blocklist()
                   .contains(domain("example.com")));
}

TEST(VantryState, LockedRefusesOnlyWhatLoosens) {
  const auto state = lockedWith(c);
  EXPECT_EQ(state.refusal(Edit::remove(domain("example.com"))), Refusal::loosensWhileLocked);
  EXPECT_EQ(std::get<Refusal>(state.applying(Edit::remove(domain("example.com")))),
            Refusal::loosensWhileLocked);
  // Removing a domain that is not listed loosens nothing, so it is let through and gives an equal
  // state. Switching off agent blocking that is already off, below, works the same way.
  EXPECT_EQ(applied(state.applying(Edit::remove(domain("other.com")))), state);
  EXPECT_TRUE(
      applied(state.applying(Edit::add(domain("a.b")))).blocklist().contains(domain("a.b")));
  EXPECT_TRUE(applied(state.applying(Edit::setBlocksAgents(true))).blocksAgents());
  EXPECT_EQ(applied(state.applying(Edit::setBlocksAgents(false))), state);
}

TEST(VantryState, LockedRefusesToStopBlockingAgents) {
  // Switching agent blocking on is allowed under the lock; from then on the same switch-off that
  // was harmless before counts as loosening.
  const auto blocking = applied(lockedWith(c).applying(Edit::setBlocksAgents(true)));
  EXPECT_EQ(blocking.refusal(Edit::setBlocksAgents(false)), Refusal::loosensWhileLocked);
  EXPECT_EQ(std::get<Refusal>(blocking.applying(Edit::setBlocksAgents(false))),
            Refusal::loosensWhileLocked);
  EXPECT_TRUE(blocking.permits(Edit::setBlocksAgents(true)));
  EXPECT_TRUE(applied(unlocked().applying(Edit::setBlocksAgents(true)))
                  .permits(Edit::setBlocksAgents(false)));
}

TEST(VantryState, UnlockMustNameTheCurrentChallenge) {
  const auto state = lockedWith(c);
  // The first argument is the challenge being answered, the second the one the unlocked state will
  // hold. Naming e while the lock holds c is stale.
  EXPECT_EQ(applied(state.applying(Edit::unlock(c, d))).lock(), Lock::unlocked(d));
  EXPECT_EQ(std::get<Refusal>(state.applying(Edit::unlock(e, d))), Refusal::staleChallenge);
  EXPECT_EQ(state, lockedWith(c));
}

TEST(VantryState, FailClosedAcceptsAnyProvingChallenge) {
  const auto& closed = VantryState::failClosed();
  // With no challenge stored there is nothing to compare with, so unlocking with e succeeds here
  // although lockedWith(c) refuses it.
  EXPECT_EQ(closed.lock(), Lock::locked(distantPast, std::nullopt));
  EXPECT_EQ(closed.blocklist(), Blocklist::defaults());
  const auto opened = applied(closed.applying(Edit::unlock(e, d)));
  EXPECT_EQ(opened.lock(), Lock::unlocked(d));
  EXPECT_EQ(opened.blocklist(), Blocklist::defaults());
}

TEST(VantryState, RepeatedLockOrUnlockChangesNothing) {
  const auto locked = lockedWith(c);
  // The first lock wins: its time 100.5 and challenge c stay, and 999 and d are dropped.
  EXPECT_EQ(applied(locked.applying(Edit::lock(999, d))), locked);
  // Already unlocked, so e is not reported as stale even though the state holds c.
  EXPECT_EQ(applied(unlocked().applying(Edit::unlock(e, d))), unlocked());
  EXPECT_EQ(applied(unlocked().applying(Edit::add(domain("example.com")))), unlocked());
  const auto relocked = applied(unlocked().applying(Edit::lock(7, d)));
  EXPECT_EQ(relocked.lock(), Lock::locked(7, d));
}

TEST(Lock, AnnouncementsAndTheirChallenges) {
  // The argument is a fallback, used when the lock holds no challenge; with c stored, e is
  // ignored.
  EXPECT_EQ(Lock::locked(1, std::nullopt).announced(e), Announcement::locked(e));
  EXPECT_EQ(Lock::unlocked(std::nullopt).announced(e), Announcement::unlocked(e));
  EXPECT_EQ(Lock::locked(1, c).announced(e), Announcement::locked(c));

  // An action that would change nothing gets no challenge: lock has none while locked, unlock none
  // while open. Unpairing gets the stored one in both states.
  const auto locked = Announcement::locked(c);
  EXPECT_EQ(locked.challenge(Action::lock), std::nullopt);
  EXPECT_EQ(locked.challenge(Action::unlock), c);
  EXPECT_EQ(locked.challenge(Action::unpair), c);
  const auto open = Announcement::unlocked(c);
  EXPECT_EQ(open.challenge(Action::lock), c);
  EXPECT_EQ(open.challenge(Action::unlock), std::nullopt);
  EXPECT_EQ(open.challenge(Action::unpair), c);
  EXPECT_EQ(Announcement::unlocked(std::nullopt).challenge(Action::unpair), std::nullopt);
}

TEST(Lock, PairingIsRefusedOnlyWhileLockedWithTheFilterOn) {
  // Of these three combinations, only a lock together with false is refused; true lifts the
  // refusal even while locked.
  EXPECT_EQ(Lock::locked(1, c).pairingRefusal(false), PairingRefusal::locked);
  EXPECT_EQ(Lock::locked(1, c).pairingRefusal(true), std::nullopt);
  EXPECT_EQ(Lock::unlocked(c).pairingRefusal(false), std::nullopt);
}

}  // namespace
}  // namespace vantry
