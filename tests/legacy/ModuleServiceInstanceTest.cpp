#include "legacy/ModuleServiceInstance.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One call that reached the fake module's entry point, its arguments as the slots it read.
struct ModuleCall {
    std::uint32_t code;
    std::vector<std::uint64_t> slots;
    bool operator==(const ModuleCall&) const = default;
};

// A loaded module as the entry point and the current-module hooks see it. The entry point
// is module code: the Microsoft convention, variadic, so it reads its arguments as module
// code does.
struct FakeModule {
    std::vector<ModuleCall> calls;
    int acquired = 0;
    int released = 0;
    std::int32_t createAnswer = 0;
    std::uintptr_t nextHandle = 0x1000;
} fakeModule;

int fakeModuleContext;

std::uint64_t slotOf(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer);
}

__attribute__((ms_abi)) std::int32_t fakeModuleEntry(std::uint32_t code, ...) {
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, code);
    const std::size_t count = code == 3018 ? 6 : code == 3020 ? 1 : code == 3021 ? 2 : 7;
    ModuleCall call{code, {}};
    for (std::size_t at = 0; at < count; ++at) {
        call.slots.push_back(__builtin_va_arg(arguments, std::uint64_t));
    }
    __builtin_ms_va_end(arguments);
    fakeModule.calls.push_back(call);
    std::int32_t answer = 0;
    if (code == 3018) {
        answer = fakeModule.createAnswer;
        if (answer == 0) {
            *reinterpret_cast<void**>(call.slots[5]) =
                reinterpret_cast<void*>(fakeModule.nextHandle);
            fakeModule.nextHandle += 0x1000;
        }
    } else if (code == 3021) {
        *reinterpret_cast<void**>(call.slots[1]) = reinterpret_cast<void*>(call.slots[0] + 1);
    } else if (code == 3022) {
        *reinterpret_cast<std::uint32_t*>(call.slots[3]) = 1234;
    }
    return answer;
}

constexpr CurrentModuleHooks kFakeModuleHooks{
    [] {
        ++fakeModule.acquired;
        return LoadedModule{&fakeModuleContext, fakeModuleEntry};
    },
    [](const LoadedModule& module) {
        EXPECT_EQ(module.context, &fakeModuleContext);
        ++fakeModule.released;
    },
    nullptr,
    nullptr,
};

class ModuleServiceInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeModule = FakeModule{};
        setCurrentModuleHooks(&kFakeModuleHooks);
    }
    void TearDown() override { setCurrentModuleHooks(nullptr); }

    std::vector<std::uint32_t> codes() const {
        std::vector<std::uint32_t> seen;
        for (const ModuleCall& call : fakeModule.calls) {
            seen.push_back(call.code);
        }
        return seen;
    }
};

TEST_F(ModuleServiceInstanceTest, OpensWithCreateInformationAndConfigureAndClosesOnce) {
    int context = 0;
    int parameter = 0;
    {
        ModuleServiceInstance instance(7, &context);
        ASSERT_TRUE(instance.open(0x2800, &parameter));
        EXPECT_EQ(instance.lastResult(), 0);
        EXPECT_EQ(fakeModule.acquired, 1);
        const std::uint64_t handle = 0x1000;
        EXPECT_EQ(instance.handle(), reinterpret_cast<void*>(handle));
        EXPECT_EQ(instance.information(), reinterpret_cast<void*>(handle + 1));
        EXPECT_EQ(instance.optionWord(), 1234u);
        ASSERT_EQ(fakeModule.calls.size(), 3u);
        // The handle field's own address travels in the create request.
        EXPECT_EQ(fakeModule.calls[0],
                  (ModuleCall{3018,
                              {7, 0, 0x2800, slotOf(&parameter), slotOf(&context),
                               fakeModule.calls[0].slots[5]}}));
        EXPECT_EQ(fakeModule.calls[1].slots[0], handle);
        EXPECT_EQ(fakeModule.calls[2],
                  (ModuleCall{3022, {handle, 0, 0, fakeModule.calls[2].slots[3], 0, 0, 0}}));
    }
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{3018, 3021, 3022, 3020}));
    EXPECT_EQ(fakeModule.calls[3].slots, (std::vector<std::uint64_t>{0x1000}));
    EXPECT_EQ(fakeModule.released, 1);
}

TEST_F(ModuleServiceInstanceTest, NoModuleLoadedGives5000AndCallsNothing) {
    setCurrentModuleHooks(nullptr);
    ModuleServiceInstance instance(7, nullptr);
    EXPECT_FALSE(instance.open(0, nullptr));
    EXPECT_EQ(instance.lastResult(), 5000);
    EXPECT_FALSE(instance.isOpen());
    EXPECT_TRUE(fakeModule.calls.empty());
    EXPECT_EQ(invokeModuleFunction(nullptr, 3020, 1), kModuleEntryMissing);
}

TEST_F(ModuleServiceInstanceTest, ARefusedCreateKeepsTheModuleUntilClose) {
    fakeModule.createAnswer = 3104;
    ModuleServiceInstance instance(7, nullptr);
    EXPECT_FALSE(instance.open(0, nullptr));
    EXPECT_EQ(instance.lastResult(), 3104);
    EXPECT_FALSE(instance.isOpen());
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{3018}));
    fakeModule.createAnswer = 0;
    ASSERT_TRUE(instance.open(0, nullptr));
    EXPECT_EQ(fakeModule.acquired, 1);  // the module held since the first open
    instance.close();
    EXPECT_EQ(fakeModule.released, 1);
    instance.close();  // nothing left to close or give back
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{3018, 3018, 3021, 3022, 3020}));
    EXPECT_EQ(fakeModule.released, 1);
}

TEST_F(ModuleServiceInstanceTest, ReopeningAndCloseInstanceKeepTheModule) {
    ModuleServiceInstance instance(3, nullptr);
    ASSERT_TRUE(instance.open(0, nullptr));
    ASSERT_TRUE(instance.open(0, nullptr));  // closes the first instance before the second
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{3018, 3021, 3022, 3020, 3018, 3021, 3022}));
    EXPECT_EQ(fakeModule.calls[3].slots, (std::vector<std::uint64_t>{0x1000}));
    instance.closeInstance();
    EXPECT_FALSE(instance.isOpen());
    EXPECT_EQ(instance.information(), nullptr);
    EXPECT_EQ(fakeModule.released, 0);
    EXPECT_EQ(fakeModule.acquired, 1);
    instance.close();
    EXPECT_EQ(fakeModule.released, 1);
    EXPECT_EQ(codes().size(), 8u);  // the second instance was closed once
}

TEST_F(ModuleServiceInstanceTest, MovesTransferTheInstanceAndTheModule) {
    ModuleServiceInstance first(1, nullptr);
    ASSERT_TRUE(first.open(0, nullptr));
    ModuleServiceInstance second(std::move(first));
    EXPECT_FALSE(first.isOpen());  // NOLINT(bugprone-use-after-move): moved-from is closed
    EXPECT_EQ(first.information(), nullptr);
    EXPECT_TRUE(second.isOpen());
    EXPECT_EQ(second.optionWord(), 1234u);

    ModuleServiceInstance third(2, nullptr);
    ASSERT_TRUE(third.open(0, nullptr));
    const void* thirdHandle = third.handle();
    third = std::move(second);  // closes and gives back what `third` held
    EXPECT_EQ(fakeModule.calls.back(), (ModuleCall{3020, {slotOf(thirdHandle)}}));
    EXPECT_EQ(fakeModule.released, 1);
    EXPECT_EQ(third.serviceId(), 1);
    EXPECT_EQ(third.handle(), reinterpret_cast<void*>(0x1000));

    first.close();  // holds nothing: no request, no release
    EXPECT_EQ(fakeModule.released, 1);
    third.close();
    EXPECT_EQ(fakeModule.released, 2);
    EXPECT_EQ(fakeModule.acquired, 2);
    EXPECT_EQ(fakeModule.calls.back(), (ModuleCall{3020, {0x1000}}));
}

}  // namespace
