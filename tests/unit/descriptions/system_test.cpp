/*
 * Checks how NyxSystem behaves as a value: what a default one holds, what copying and assigning
 * carry over, and what equality compares. Systems are built from a made-up connection pointer, a
 * port string and small descriptions that differ in their model name, so GetModel tells which
 * description a system holds. The tests share no changing state, and logging is switched off
 * during static initialisation.
 */
#include <gtest/gtest.h>

#include <boost/log/core.hpp>

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageTable.h"
#include "nyx/device/FileSystemTable.h"

namespace {

using namespace Nyx;

// The comma expression makes the call and yields true, which lets a statement run at namespace
// scope as the initialiser of a constant.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// The system only carries the pointer; any address stands for a connection manager.
IConnectionManager* FakeConnection(int& storage) {
    return reinterpret_cast<IConnectionManager*>(&storage);
}

NyxController Controller(const std::string& model) {
    return NyxController(model, "c", {}, FWVersion(), {});
}
NyxSynthesiser Synthesiser(const std::string& model) {
    return NyxSynthesiser(model, "s", {}, FWVersion(), {}, nullptr);
}

TEST(NyxSystemValue, Default) {
    const NyxSystem system;
    EXPECT_EQ(system.GetConnection(), nullptr);
    EXPECT_EQ(system.GetPort(), "");
    EXPECT_FALSE(system.GetController().IsValid());
    EXPECT_FALSE(system.GetSynthesiser().IsValid());
    // An invalid synthesiser still answers GetModel, with the text "Null" rather than an empty
    // string.
    EXPECT_EQ(system.GetSynthesiser().GetModel(), "Null");
}

TEST(NyxSystemValue, CopiesShareTheConnectionButNotTheDescriptions) {
    int storage = 0;
    NyxSystem system(FakeConnection(storage), "NYX0001");
    system.SetController(Controller("NyxP"));
    system.SetSynthesiser(Synthesiser("Nyx4"));

    const NyxSystem copy(system);
    NyxSystem assigned;
    assigned = system;
    for (const NyxSystem* s : std::initializer_list<const NyxSystem*>{&copy, &assigned}) {
        EXPECT_EQ(s->GetConnection(), FakeConnection(storage));
        EXPECT_EQ(s->GetPort(), "NYX0001");
        EXPECT_EQ(s->GetController().GetModel(), "NyxP");
        EXPECT_EQ(s->GetSynthesiser().GetModel(), "Nyx4");
    }

    // Changing the source after the copies were made shows that they hold their own descriptions:
    // copy stays at NyxP while system moves to NyxX.
    system.SetController(Controller("NyxX"));
    system.SetSynthesiser(NyxSynthesiser());
    EXPECT_EQ(copy.GetController().GetModel(), "NyxP");
    EXPECT_TRUE(copy.GetSynthesiser().IsValid());
    EXPECT_EQ(system.GetController().GetModel(), "NyxX");

    {
        // Self-assignment through a reference, which the compiler does not flag.
        const auto& self = assigned;
        assigned = self;
    }
    EXPECT_EQ(assigned.GetPort(), "NYX0001");
    EXPECT_EQ(assigned.GetController().GetModel(), "NyxP");
}

TEST(NyxSystemValue, EqualityIsThePort) {
    int storage = 0;
    NyxSystem a(FakeConnection(storage), "10.77.0.2");
    // b has no connection and no descriptions but the same port as a, while c matches a in both
    // connection and controller model and differs in port alone.
    NyxSystem b(nullptr, "10.77.0.2");
    NyxSystem c(FakeConnection(storage), "10.77.0.3");
    a.SetController(Controller("NyxP"));
    c.SetController(Controller("NyxP"));
    EXPECT_TRUE(a == NyxSystem(a));
    EXPECT_TRUE(a == b) << "descriptions and connection take no part";
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(NyxSystem() == NyxSystem());
}

}  // namespace
