// The owners with stand-in handles: every handle is given back exactly once,
// nothing that holds nothing is given back, and a selection is undone
// before its object is deleted.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "Platform/Owners.h"

namespace {
std::vector<std::string> events;

// Closing function for IntHandle. Because -1 is that type's empty value, a handle of 0 is still a
// real one and gets closed.
void CloseInt(int h) { events.push_back("close " + std::to_string(h)); }
using IntHandle = Owned<int, CloseInt, -1>;

struct Thing {
  int id;
};
bool ClosePtr(Thing* t) {
  events.push_back("close " + std::to_string(t->id));
  return true;
}
using ThingHandle = Owned<Thing*, ClosePtr>;

int ReleaseFromWindow(int window, int dc) {
  events.push_back("release " + std::to_string(dc) + " to " + std::to_string(window));
  return 1;
}
using WindowDc = OwnedIn<int, int, ReleaseFromWindow>;

class OwnersTest : public ::testing::Test {
protected:
  void SetUp() override { events.clear(); }
  using Events = std::vector<std::string>;
};

// Each case runs in its own lambda, so every owner it makes is destroyed before the log is
// compared.
TEST_F(OwnersTest, AHandleIsClosedOnceWhateverHappensToItsOwner) {
  struct Case {
    const char* what;
    void (*run)();
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"destroyed", [] { IntHandle h(3); }, {"close 3"}},
      {"released", [] { (void)IntHandle(3).release(); }, {}},
      {"reset to another", [] {
         IntHandle h(3);
         h.reset(4);
         events.push_back("reset");
       }, {"close 3", "reset", "close 4"}},
      {"reset to nothing", [] {
         IntHandle h(3);
         h.reset();
         events.push_back("reset");
       }, {"close 3", "reset"}},
      {"moved", [] {
         IntHandle a(3);
         IntHandle b(std::move(a));
         events.push_back("moved");
       }, {"moved", "close 3"}},
      {"moved over another", [] {
         // Moving a into b closes b's 4 first, then b closes 3 at scope end; the emptied a closes
         // nothing.
         IntHandle a(3), b(4);
         b = std::move(a);
         events.push_back("moved");
       }, {"close 4", "moved", "close 3"}},
      {"moved onto itself", [] {
         // The expected log closes 3 exactly once and only at scope end, so moving a handle onto
         // itself must neither close it nor empty it.
         IntHandle a(3);
         IntHandle& same = a;
         a = std::move(same);
         events.push_back("moved");
       }, {"moved", "close 3"}},
      {"written through put", [] {
         // The log shows that put() closes the held 3 before 5 is written into it, which is what
         // an out-parameter function needs.
         IntHandle h(3);
         *h.put() = 5;
         events.push_back("written");
       }, {"close 3", "written", "close 5"}},
      // 0 is a handle like any other when -1 is the invalid value.
      {"holding 0", [] { IntHandle h(0); }, {"close 0"}},
      {"holding the invalid value", [] { IntHandle h(-1); }, {}},
      {"empty", [] { IntHandle h; }, {}},
  };
  for (const Case& c : cases) {
    // SetUp clears the log only once per test, so each case clears it again before running.
    events.clear();
    c.run();
    EXPECT_EQ(events, c.expected) << c.what;
  }
}

TEST_F(OwnersTest, TheInvalidValueHoldsNothing) {
  EXPECT_FALSE(IntHandle());
  EXPECT_FALSE(IntHandle(-1));
  EXPECT_FALSE(ThingHandle());
  Thing t{7};
  ThingHandle h(&t);
  EXPECT_TRUE(h);
  EXPECT_EQ(h.get(), &t);
  EXPECT_EQ(h.release(), &t);
  EXPECT_FALSE(h);
  EXPECT_EQ(h.get(), nullptr);
  EXPECT_EQ(events, Events{});
}

// The assignment closes 1 at once. At scope end the moved-from other holds nullptr and closes
// nothing, so only h closes 2.
TEST_F(OwnersTest, APointerHandleIsClosedThroughItsFunction) {
  Thing a{1}, b{2};
  {
    ThingHandle h(&a);
    ThingHandle other(&b);
    h = std::move(other);
    EXPECT_EQ(other.get(), nullptr);
  }
  EXPECT_EQ(events, (Events{"close 1", "close 2"}));
}

// Trace: moving onto assigned releases its 21 to 11; the objects are then destroyed in reverse
// order, and only assigned, now holding 20 from window 10, releases anything.
TEST_F(OwnersTest, AWindowDcGoesBackToItsWindow) {
  {
    WindowDc none;
    WindowDc dc(10, 20);
    EXPECT_TRUE(dc);
    EXPECT_FALSE(none);
    WindowDc moved(std::move(dc));
    EXPECT_FALSE(dc);
    WindowDc assigned(11, 21);
    assigned = std::move(moved);
    events.push_back("moved");
  }
  EXPECT_EQ(events, (Events{"release 21 to 11", "moved", "release 20 to 10"}));
  events.clear();
  {
    WindowDc failed(10, 0);  // GetDC answered null: nothing to give back
    EXPECT_FALSE(failed);
  }
  EXPECT_EQ(events, Events{});
}

// A COM object that counts its references and records its end.
class Counted {
public:
  explicit Counted(int id) : id_(id) {}
  // The count starts at 1, as for a freshly created COM object. Release only logs "freed" at zero
  // and never deletes, so a test can still read Refs() afterwards.
  unsigned long AddRef() { return ++refs_; }
  unsigned long Release() {
    const unsigned long n = --refs_;
    if (n == 0) events.push_back("freed " + std::to_string(id_));
    return n;
  }
  unsigned long Refs() const { return refs_; }

private:
  int id_;
  unsigned long refs_ = 1;
};

// What CoCreateInstance or QueryInterface do with their out-parameter.
void Create(Counted* object, Counted** out) {
  object->AddRef();
  *out = object;
}

TEST_F(OwnersTest, AComPointerReleasesTheReferenceItHolds) {
  Counted a(1), b(2);
  {
    ComPtr<Counted> p;
    EXPECT_FALSE(p);
    Create(&a, &p);
    EXPECT_EQ(a.Refs(), 2u);
    EXPECT_EQ(p.get(), &a);
    EXPECT_EQ(p->Refs(), 2u);
    // Handing it to a second out-parameter releases the first object.
    Create(&b, &p);
    EXPECT_EQ(a.Refs(), 1u);
    EXPECT_EQ(b.Refs(), 2u);
    ComPtr<Counted> q(std::move(p));
    EXPECT_FALSE(p);
    EXPECT_EQ(b.Refs(), 2u);
  }
  // Both counts are back to the creator's single reference; the explicit Release calls below bring
  // each to zero.
  EXPECT_EQ(a.Refs(), 1u);
  EXPECT_EQ(b.Refs(), 1u);
  a.Release();
  b.Release();
  EXPECT_EQ(events, (Events{"freed 1", "freed 2"}));
}

// The objects are on the heap, but Release never deletes, so the test deletes them itself at the
// end.
TEST_F(OwnersTest, AttachAndDetachPassAReferenceOnWithoutCounting) {
  auto* a = new Counted(1);
  auto* b = new Counted(2);
  {
    ComPtr<Counted> p(a);  // takes over the creator's reference
    p.Attach(b);           // a's reference goes
    EXPECT_EQ(events, Events{"freed 1"});
    // Detach hands b back without calling Release, so b keeps the one reference p took over.
    Counted* kept = p.Detach();
    EXPECT_EQ(kept, b);
    EXPECT_FALSE(p);
  }
  EXPECT_EQ(b->Refs(), 1u) << "a detached reference is the caller's";
  auto* c = new Counted(3);
  {
    ComPtr<Counted> p(b);
    ComPtr<Counted> other(c);
    other = std::move(p);  // c's reference goes
    EXPECT_EQ(events, (Events{"freed 1", "freed 3"}));
    // p was emptied by the move, so reset releases nothing. At scope end, other gives b's last
    // reference back, which logs "freed 2".
    p.reset();
    EXPECT_EQ(b->Refs(), 1u);
  }
  EXPECT_EQ(events, (Events{"freed 1", "freed 3", "freed 2"}));
  delete a;
  delete b;
  delete c;
}

// A DC that holds one object at a time, as a DC holds one font; deleting
// the object it holds is the fault the selection prevents.
struct FakeDc {
  int current = 100;  // the DC's own stock object
  bool refuses = false;
};
int SelectInto(FakeDc* dc, int object) {
  if (dc->refuses) return 0;
  events.push_back("select " + std::to_string(object));
  return std::exchange(dc->current, object);
}
// When this is set, DeleteFake logs deleting the object currently selected in that DC as the fault
// instead of as a normal delete.
FakeDc* deletingIn = nullptr;
void DeleteFake(int object) {
  events.push_back(deletingIn && deletingIn->current == object ? "deleted while selected" : "delete " + std::to_string(object));
}
using FakeObject = Owned<int, DeleteFake>;
using FakeSelection = Selection<FakeDc*, int, SelectInto>;

TEST_F(OwnersTest, ASelectionIsUndoneBeforeItsObjectIsDeleted) {
  FakeDc dc;
  deletingIn = &dc;
  {
    // font is declared before selected, so selected is destroyed first: it restores 100 before
    // font deletes 7.
    const FakeObject font(7);
    const FakeSelection selected(&dc, font.get());
    EXPECT_TRUE(selected);
    EXPECT_EQ(dc.current, 7);
  }
  EXPECT_EQ(dc.current, 100);
  EXPECT_EQ(events, (Events{"select 7", "select 100", "delete 7"}));

  events.clear();
  dc.refuses = true;
  {
    const FakeObject font(8);
    const FakeSelection selected(&dc, font.get());
    EXPECT_FALSE(selected);
  }
  EXPECT_EQ(dc.current, 100);
  EXPECT_EQ(events, (Events{"delete 8"})) << "a refused selection puts nothing back";
  deletingIn = nullptr;
}
}  // namespace
