/*
 * Checks how an event source hands events to its listeners. The recorder notes the key id of each
 * event it receives and can then run a reaction, which lets a test send another event or throw in
 * the middle of a delivery. Comparing the recorded ids shows how double registration, removal,
 * nesting and exceptions turn out.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "release/EventSource.h"
#include "release/Events.h"

using namespace Velmora;
using namespace Velmora::UpdateManager;

namespace {

struct Recorder : IEventListener<ProductChangedEvent> {
    std::vector<std::string> seen;
    std::function<void(const ProductChangedEvent&)> reaction;
    void OnEvent(const ProductChangedEvent& e) override {
        // The id is stored before the reaction runs, so an event sent from the reaction is
        // recorded after the one that caused it.
        seen.push_back(e.key.id);
        if (reaction) reaction(e);
    }
};

}  // namespace

TEST(EventSource, NotifiesEachListenerOnceAndForgetsRemovedOnes) {
    EventSource<ProductChangedEvent> source;
    source.Notify({{"nobody", "soft"}});  // no listener: nothing happens

    Recorder a;
    source.AddListener(&a);
    source.AddListener(&a);
    source.Notify({{"1", "soft"}});
    EXPECT_EQ(a.seen, std::vector<std::string>{"1"});

    source.RemoveListener(&a);
    source.RemoveListener(&a);
    source.Notify({{"2", "soft"}});
    EXPECT_EQ(a.seen, std::vector<std::string>{"1"});
}

TEST(EventSource, NestedEventsArriveBeforeTheOuterCallReturns) {
    EventSource<ProductChangedEvent> source;
    Recorder a;
    a.reaction = [&](const ProductChangedEvent& e) {
        // Only "outer" sends again; without this condition "inner" would trigger itself without
        // end.
        if (e.key.id == "outer") source.Notify({{"inner", "soft"}});
        a.seen.push_back("after " + e.key.id);
    };
    source.AddListener(&a);
    source.Notify({{"outer", "soft"}});
    EXPECT_EQ(a.seen, (std::vector<std::string>{"outer", "inner", "after inner", "after outer"}));
}

TEST(EventSource, AListenerExceptionEndsTheWalkAndReachesTheSender) {
    EventSource<ProductChangedEvent> source;
    Recorder a;
    a.reaction = [](const ProductChangedEvent&) { throw std::runtime_error("listener failed"); };
    source.AddListener(&a);
    EXPECT_THROW(source.Notify({{"x", "soft"}}), std::runtime_error);
}
