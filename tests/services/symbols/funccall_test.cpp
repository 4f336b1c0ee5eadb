// Location commands of calls of target functions, built in the test process
// over a traced debuggee: the System V lists of x86-64 (six registers, then
// the stack) and of 32-bit x86 (all on the stack, a 4-byte return address),
// the bytes of stack arguments, the registers to save, and the calls that
// cannot be made correctly, with their texts.
#include "services/symbols/funccall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/protocol.h"
#include "services/cpudefs.h"
#include "services/loc_machine.h"
#include "services/runcontrol_service.h"
#include "services/symbols/symbols_elf_internal.h"
#include "tests/services/stack_debuggee.h"
#include "tests/services/symbols/symbols_elf_support.h"

namespace {

// A program as text: each command's number, with its operand in brackets.
std::string listing(const FunctionCallInfo* info) {
    std::string out;
    for (unsigned i = 0; i < info->cmds_cnt; i++) {
        const StackTracingCommand& c = info->cmds[i];
        if (!out.empty())
            out += ' ';
        out += std::to_string(c.cmd);
        switch (c.cmd) {
        case SFT_CMD_NUMBER:
        case SFT_CMD_ARG:
        case SFT_CMD_WR_MEM:
            out += "(" + std::to_string(c.num) + ")";
            break;
        case SFT_CMD_REGISTER:
        case SFT_CMD_WR_REG:
            out += "(" + std::string(c.reg->name) + ")";
            break;
        default:
            break;
        }
    }
    return out;
}

class FuncCall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(d_.address("go"), 0u);
        thread_ = symbols_test::attach_main_thread(d_.pid());
        ASSERT_NE(thread_, nullptr);
        process_ = context_find_from_pid(d_.pid(), 0);
        ASSERT_NE(process_, nullptr);
    }

    Symbol* function(const char* name) {
        Symbol* sym = nullptr;
        EXPECT_EQ(elf_reader_find_symbol_by_name(process_, STACK_NO_FRAME, 0, name, &sym), 0)
            << name << ": " << errno_to_str(errno);
        return sym;
    }
    // The type of formal parameter `i` of a function, to stand for an actual argument.
    Symbol* parameter_type(const char* func, int i) {
        Symbol* type = nullptr;
        Symbol** children = nullptr;
        int count = 0;
        EXPECT_EQ(get_symbol_type(function(func), &type), 0);
        EXPECT_EQ(get_symbol_children(type, &children, &count), 0);
        EXPECT_LT(i, count);
        return i < count ? children[i] : nullptr;
    }
    // The program for a call of `name` with these actual argument types, or
    // "error <text>".
    std::string program(const char* name, std::vector<Symbol*> args, FunctionCallInfo** out = nullptr) {
        FunctionCallInfo* info = nullptr;
        if (elf_reader_get_funccall_info(function(name), args.data(), static_cast<unsigned>(args.size()), &info) < 0)
            return "error " + std::string(errno_to_str(errno));
        if (out != nullptr)
            *out = info;
        return listing(info);
    }
    // The same for a 32-bit x86 unit.
    std::string program_386(const char* name, std::vector<Symbol*> args, FunctionCallInfo* info) {
        *info = FunctionCallInfo{};
        info->scheme.machine = 3;
        info->scheme.id_type = REGNUM_DWARF;
        info->ctx = process_;
        info->func = function(name);
        info->args = args.data();
        info->args_cnt = static_cast<unsigned>(args.size());
        if (get_function_call_location_expression(info) < 0)
            return "error " + std::string(errno_to_str(errno));
        return listing(info);
    }

    stack_test::Debuggee d_{VYR_DEBUGGEE_CALLER};
    Context* thread_ = nullptr;
    Context* process_ = nullptr;
};

const char* const kReturnAndCall8 = "2(rsp) 1(8) 6 2(rip) 23(8) 2(rsp) 1(8) 6 22(rsp) 21";

TEST_F(FuncCall, X8664ListsPassSixRegistersThenTheStack) {
    struct Case {
        const char* name;
        unsigned args;
        std::string expected;
        unsigned stack_bytes;
    } cases[] = {
        {"add", 2, std::string("19(2) 22(rdi) 19(3) 22(rsi) ") + kReturnAndCall8 + " 2(rax)", 0},
        {"touch", 0, std::string(kReturnAndCall8), 0},
        // The seventh goes on the stack, just above the return address.
        {"sum7", 7,
         "19(2) 22(rdi) 19(3) 22(rsi) 19(4) 22(rdx) 19(5) 22(rcx) 19(6) 22(r8) 19(7) 22(r9) "
         "2(rsp) 1(8) 6 19(8) 23(8) "
         "2(rsp) 1(16) 6 2(rip) 23(8) 2(rsp) 1(16) 6 22(rsp) 21 2(rax)",
         8},
        // Stack arguments from the last to the first, each in an 8-byte slot.
        {"sum9", 9,
         "19(2) 22(rdi) 19(3) 22(rsi) 19(4) 22(rdx) 19(5) 22(rcx) 19(6) 22(r8) 19(7) 22(r9) "
         "2(rsp) 1(8) 6 19(10) 23(4) 2(rsp) 1(16) 6 19(9) 23(4) 2(rsp) 1(24) 6 19(8) 23(4) "
         "2(rsp) 1(32) 6 2(rip) 23(8) 2(rsp) 1(32) 6 22(rsp) 21 2(rax)",
         24},
        // Arguments beyond the formal parameters are integers of 8 bytes.
        {"vsum", 3, std::string("19(2) 22(rdi) 19(3) 22(rsi) 19(4) 22(rdx) ") + kReturnAndCall8 + " 2(rax)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FunctionCallInfo* info = nullptr;
        EXPECT_EQ(program(c.name, std::vector<Symbol*>(c.args, nullptr), &info), c.expected);
        if (info == nullptr)
            continue;
        EXPECT_EQ(info->stack_args_size, c.stack_bytes);
        EXPECT_EQ(info->red_zone_size, 128u);
        EXPECT_STREQ(info->stack_pointer->name, "rsp");
    }
}

TEST_F(FuncCall, EveryRegisterWithADwarfNumberAndASizeIsSaved) {
    FunctionCallInfo* info = nullptr;
    ASSERT_EQ(program("add", {nullptr, nullptr}, &info),
              std::string("19(2) 22(rdi) 19(3) 22(rsi) ") + kReturnAndCall8 + " 2(rax)");
    std::vector<std::string> expected;
    for (RegisterDefinition* r = get_reg_definitions(thread_); r->name != nullptr; r++) {
        if (r->dwarf_id >= 0 && r->size != 0)
            expected.push_back(r->name);
    }
    std::vector<std::string> saved;
    for (unsigned i = 0; i < info->saveregs_cnt; i++) saved.push_back(info->saveregs[i]->name);
    EXPECT_EQ(saved, expected);
    for (const char* name : {"rax", "rdi", "rsp", "rip", "eflags"}) {
        EXPECT_NE(std::find(saved.begin(), saved.end(), name), saved.end()) << name;
    }
}

TEST_F(FuncCall, I386ListsPutEveryArgumentOnTheStack) {
    FunctionCallInfo info{};
    // The second argument at offset 4, the first at 8, the 4-byte return
    // address at 12, the result from eax (the agent's rax).
    EXPECT_EQ(program_386("add", {nullptr, nullptr}, &info),
              "2(rsp) 1(4) 6 19(3) 23(4) 2(rsp) 1(8) 6 19(2) 23(4) "
              "2(rsp) 1(12) 6 2(rip) 23(4) 2(rsp) 1(12) 6 22(rsp) 21 2(rax)");
    EXPECT_EQ(info.stack_args_size, 8u);
    EXPECT_EQ(info.red_zone_size, 0u);
    // A char is written with size 1 at the start of its 4-byte slot.
    EXPECT_EQ(program_386("char_arg", {nullptr, nullptr}, &info),
              "2(rsp) 1(4) 6 19(3) 23(4) 2(rsp) 1(8) 6 19(2) 23(1) "
              "2(rsp) 1(12) 6 2(rip) 23(4) 2(rsp) 1(12) 6 22(rsp) 21 2(rax)");
    // Variadic arguments are integers of 4 bytes; a void function fetches nothing.
    EXPECT_EQ(program_386("vsum", {nullptr, nullptr}, &info),
              "2(rsp) 1(4) 6 19(3) 23(4) 2(rsp) 1(8) 6 19(2) 23(4) "
              "2(rsp) 1(12) 6 2(rip) 23(4) 2(rsp) 1(12) 6 22(rsp) 21 2(rax)");
    EXPECT_EQ(program_386("touch", {}, &info), "2(rsp) 1(4) 6 2(rip) 23(4) 2(rsp) 1(4) 6 22(rsp) 21");
    EXPECT_EQ(info.stack_args_size, 0u);
    // Refusals are the same on both machines.
    EXPECT_EQ(program_386("half", {nullptr}, &info), "error Unsupported argument type");
    EXPECT_EQ(program_386("make_pair", {nullptr, nullptr}, &info), "error Unsupported return type");
}

TEST_F(FuncCall, CallsThatCannotBeMadeCorrectlyAreRefused) {
    Symbol* dbl = parameter_type("half", 0);
    Symbol* pair = parameter_type("pair_sum", 0);
    struct Case {
        const char* name;
        std::vector<Symbol*> args;
        const char* expected;
    } cases[] = {
        {"half", {nullptr}, "error Unsupported argument type"},
        {"add", {dbl, nullptr}, "error Unsupported argument type"},
        {"vsum", {nullptr, dbl}, "error Unsupported argument type"},
        {"pair_sum", {pair}, "error Unsupported argument type"},
        {"wide_arg", {nullptr}, "error Unsupported argument type"},
        {"make_pair", {nullptr, nullptr}, "error Unsupported return type"},
        {"wide_result", {}, "error Unsupported return type"},
        {"half", {}, "error Unsupported return type"},
        {"values", {}, "error Invalid function symbol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(program(c.name, c.args), c.expected);
    }
    // A non-zero ABI code fails before any command is made.
    FunctionCallInfo info{};
    info.scheme.machine = 62;
    info.scheme.elf64 = 1;
    info.scheme.abi = 1;
    info.scheme.id_type = REGNUM_DWARF;
    info.ctx = process_;
    info.func = function("add");
    EXPECT_EQ(get_function_call_location_expression(&info), -1);
    EXPECT_STREQ(errno_to_str(errno), "Unsupported ABI code");
    EXPECT_EQ(info.cmds_cnt, 0u);
    // An unknown machine has no stack pointer here.
    info.scheme.abi = 0;
    info.scheme.machine = 40;
    EXPECT_EQ(get_function_call_location_expression(&info), -1);
    EXPECT_STREQ(errno_to_str(errno), "Don't know stack pointer register");
}

TEST_F(FuncCall, AFunctionTypeIsCalledLikeAFunctionOfThatType) {
    Symbol* type = nullptr;
    ASSERT_EQ(get_symbol_type(function("add"), &type), 0);
    FunctionCallInfo info{};
    info.scheme.machine = 62;
    info.scheme.elf64 = 1;
    info.scheme.id_type = REGNUM_DWARF;
    info.ctx = process_;
    info.func = type;
    Symbol* args[2] = {nullptr, nullptr};
    info.args = args;
    info.args_cnt = 2;
    ASSERT_EQ(get_function_call_location_expression(&info), 0) << errno_to_str(errno);
    EXPECT_EQ(listing(&info), std::string("19(2) 22(rdi) 19(3) 22(rsi) ") + kReturnAndCall8 + " 2(rax)");
}

} // namespace
