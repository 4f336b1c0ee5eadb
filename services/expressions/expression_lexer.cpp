// The expression lexer: tokens, literal values and the column-prefixed error
// routine of the evaluator.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/errors.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/expressions/expressions_internal.h"
#include "services/symbols/symbols_mux.h"

namespace expr {

// Turns the text of an expression into tokens, one at a time, keeping its progress in the shared
// `lex`: the current character, the read position, the current token and, for literals and names,
// the token's value. lexer_start must run first; it loads the first character but no token, so
// next_sy has to be called to get one. next_sy chooses the token by its first character and hands
// numbers, quoted texts and names to helpers that fill lex.text_val. rewind_to reads again from a
// saved token position, and error reports a failure at the column of the current token.
Lexer lex;

namespace {

// Once text_pos reaches text_len the call changes nothing, so the terminating zero stays current
// and the scanner cannot run past the text. The unsigned char cast keeps bytes above 127 positive.
void advance() {
    if (lex.text_pos < lex.text_len)
        lex.text_ch = static_cast<unsigned char>(lex.text[lex.text_pos++]);
}

// The current character becomes the one at text index `idx`.
void seek(int idx) {
    // advance reads text[idx] and leaves text_pos at idx + 1, which keeps cur_index true.
    lex.text_pos = idx;
    advance();
}

// Index of the current character.
int cur_index() { return lex.text_pos - 1; }

// Consumes one digit of either case. `d` gets no value on the last branch, so the code depends on
// error not returning.
int next_hex() {
    const int ch = lex.text_ch;
    int d;
    if (ch >= '0' && ch <= '9')
        d = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
        d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
        d = ch - 'A' + 10;
    else
        error(ERR_INV_EXPRESSION, "Invalid hexadecimal number");
    advance();
    return d;
}

int next_oct() {
    const int ch = lex.text_ch;
    if (ch < '0' || ch > '7')
        error(ERR_INV_EXPRESSION, "Invalid octal number");
    advance();
    return ch - '0';
}

// Decodes one character of a quoted text and leaves the one after it current. Loops test for the
// closing quote before each call, so an escaped quote does not end the text. The end of the text
// raises an error, which also stops those loops when the closing quote is absent, since advance no
// longer moves there.
int next_char_val() {
    int ch = lex.text_ch;
    if (ch == 0)
        error(ERR_INV_EXPRESSION, "Unexpected end of expression");
    advance();
    if (ch != '\\')
        return ch;
    ch = lex.text_ch;
    if (ch == 0)
        error(ERR_INV_EXPRESSION, "Unexpected end of expression");
    switch (ch) {
    case 'a':
        advance();
        return 7;
    case 'b':
        advance();
        return 8;
    case 'f':
        advance();
        return 12;
    case 'n':
        advance();
        return 10;
    case 'r':
        advance();
        return 13;
    case 't':
        advance();
        return 9;
    case 'v':
        advance();
        return 11;
    // Exactly three octal digits, the first from 0 to 3, so the result stays within 255: \101
    // gives 1, then 8, then 65.
    case '0':
    case '1':
    case '2':
    case '3': {
        int n = next_oct();
        n = n * 8 + next_oct();
        return n * 8 + next_oct();
    }
    // Exactly three digits follow the x: \x041 gives 0, then 4, then 65.
    case 'x': {
        advance();
        int n = next_hex();
        n = n * 16 + next_hex();
        return n * 16 + next_hex();
    }
    default:
        advance();
        return ch;
    }
}

// A constant array of characters: identifiers and ${...} names.
void set_name_val(const std::string& s) {
    ExpressionValue& v = lex.text_val;
    init_value(&v);
    // The size counts the terminating zero, so the bytes can be read as a C string.
    set_value(&v, s.c_str(), s.size() + 1, 0);
    v.type_class = TYPE_CLASS_ARRAY;
    v.is_constant = 1;
}

// Stores an integer literal in the fewest of 1, 2, 4 or 8 bytes that hold it in its class. 200
// takes 2 bytes as an integer, because a signed byte ends at 127, but 1 byte as a cardinal.
void set_int_val(int type_class, uint64_t n) {
    ExpressionValue& v = lex.text_val;
    init_value(&v);
    v.type_class = type_class;
    v.is_constant = 1;
    uint64_t size = 8;
    if (type_class == TYPE_CLASS_INTEGER) {
        if (n <= 127)
            size = 1;
        else if (n <= 32767)
            size = 2;
        else if (n <= 2147483647)
            size = 4;
    } else {
        if (n <= 255)
            size = 1;
        else if (n <= 65535)
            size = 2;
        else if (n <= 4294967295u)
            size = 4;
    }
    set_int_value(&v, size, n);
}

// Reads the number again from its first character, then moves the lexer to where the conversion
// stopped. A following F makes a 4-byte value, while L sets a flag: 1.5f takes 4 bytes, 1.5 and
// 1.5L take 8.
void parse_fp_number(int start) {
    char* end = nullptr;
    const double x = str_to_double(lex.text + start, &end);
    seek(static_cast<int>(end - lex.text));
    ExpressionValue& v = lex.text_val;
    init_value(&v);
    v.type_class = TYPE_CLASS_REAL;
    v.is_constant = 1;
    if (lex.text_ch == 'F' || lex.text_ch == 'f') {
        advance();
        lex.text_val_flags |= LIT_FLOAT;
        set_fp_value(&v, 4, x);
    } else {
        if (lex.text_ch == 'L' || lex.text_ch == 'l') {
            advance();
            lex.text_val_flags |= LIT_LONG;
        }
        set_fp_value(&v, 8, x);
    }
}

// 'f' is listed so that 1f is read as a real. The test is not made after 0x, where e and f are
// digits.
bool is_real_start(int ch) { return ch == '.' || ch == 'e' || ch == 'E' || ch == 'f' || ch == 'F'; }

// A number whose first digit is at `start`; the current character follows it.
void number(int start, int first) {
    uint64_t n = 0;
    int type_class = TYPE_CLASS_INTEGER;
    bool decimal = false;
    // 0x1F gives 31 and 017 gives 15, both as cardinals; a lone 0 stays an integer.
    if (first == '0') {
        if (is_real_start(lex.text_ch))
            return parse_fp_number(start);
        if (lex.text_ch == 'x') {
            advance();
            while ((lex.text_ch >= '0' && lex.text_ch <= '9') || (lex.text_ch >= 'a' && lex.text_ch <= 'f') ||
                   (lex.text_ch >= 'A' && lex.text_ch <= 'F'))
                n = n * 16 + static_cast<uint64_t>(next_hex());
            lex.text_val_flags |= LIT_HEX_OCT;
            type_class = TYPE_CLASS_CARDINAL;
        } else if (lex.text_ch >= '0' && lex.text_ch <= '7') {
            while (lex.text_ch >= '0' && lex.text_ch <= '7') n = n * 8 + static_cast<uint64_t>(next_oct());
            lex.text_val_flags |= LIT_HEX_OCT;
            type_class = TYPE_CLASS_CARDINAL;
        }
    } else {
        decimal = true;
        // next_sy has already consumed the first digit, so it seeds n: 42 starts as 4 and becomes
        // 4 * 10 + 2.
        n = static_cast<uint64_t>(first - '0');
        while (lex.text_ch >= '0' && lex.text_ch <= '9') {
            n = n * 10 + static_cast<uint64_t>(lex.text_ch - '0');
            advance();
        }
        if (is_real_start(lex.text_ch))
            return parse_fp_number(start);
    }
    // Suffixes may come in either case, in mixed order and repeated. L sets a flag and does not
    // widen the value.
    for (;;) {
        if (lex.text_ch == 'L' || lex.text_ch == 'l') {
            lex.text_val_flags |= LIT_LONG;
        } else if (lex.text_ch == 'U' || lex.text_ch == 'u') {
            lex.text_val_flags |= LIT_UNSIGNED;
            if (decimal)
                type_class = TYPE_CLASS_CARDINAL;
        } else {
            break;
        }
        advance();
    }
    set_int_val(type_class, n);
}

// On entry the current character is the one after the quote or, for a wide literal, the quote
// itself.
void char_literal(bool wide) {
    if (wide)
        advance(); // past the quote after L
    const int n = next_char_val();
    if (lex.text_ch != '\'')
        error(ERR_INV_EXPRESSION, "Missing 'single quote'");
    advance();
    lex.text_val_flags |= LIT_CHAR;
    ExpressionValue& v = lex.text_val;
    init_value(&v);
    v.is_constant = 1;
    if (wide) {
        lex.text_val_flags |= LIT_LONG;
        v.type_class = TYPE_CLASS_CARDINAL;
        set_int_value(&v, n <= 65535 ? 2 : 4, static_cast<uint64_t>(n));
    } else {
        v.type_class = TYPE_CLASS_INTEGER;
        // Values above 127 get 2 bytes so that they stay positive in a signed class: '\377' is
        // 255, not -1.
        set_int_value(&v, n <= 127 ? 1 : 2, static_cast<uint64_t>(n));
    }
}

// A double-quoted text; the current character is the first one inside.
void string_literal(unsigned unit) {
    // The text is decoded twice: first to count its characters so that the buffer can be sized,
    // then from the start again to store them. Both passes use next_char_val, so an escape counts
    // as one character in each.
    const int start = cur_index();
    size_t count = 0;
    while (lex.text_ch != '"') {
        next_char_val();
        count++;
    }
    seek(start);
    ExpressionValue& v = lex.text_val;
    init_value(&v);
    // One unit more than the characters, for the terminator: "ab" takes 3 bytes and L"ab" takes
    // 12.
    set_value(&v, nullptr, (count + 1) * unit, 0);
    for (size_t i = 0; i < count; i++) {
        const uint32_t c = static_cast<uint32_t>(next_char_val());
        // Little-endian code units on every host.
        for (unsigned b = 0; b < unit; b++) v.bytes[i * unit + b] = static_cast<uint8_t>(c >> (8 * b));
    }
    advance(); // the closing quote
    v.type_class = TYPE_CLASS_ARRAY;
    v.is_constant = 1;
    lex.text_val_flags |= LIT_STRING;
    if (unit == 4)
        lex.text_val_flags |= LIT_LONG;
}

bool is_name_char(int ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '$' ||
           ch == '@';
}

// `start` is the index of the first character, which next_sy has already consumed. The token is
// set here, so callers return right after the call.
void identifier(int start) {
    while (is_name_char(lex.text_ch)) advance();
    const std::string name(lex.text + start, static_cast<size_t>(cur_index() - start));
    set_name_val(name);
    // The keyword is recognised in plain names alone; $"sizeof" remains an ordinary name.
    lex.text_sy = name == "sizeof" ? SY_SIZEOF : SY_NAME;
}

// `second` after the first character makes `two`, else the first alone.
int pick(int first, int second, int two) {
    if (lex.text_ch != second)
        return first;
    advance();
    return two;
}

} // namespace

void lexer_start(const char* text) {
    // The pointer is kept, not the characters, so the text must outlive the scanning and each
    // rewind.
    lex.text = text;
    // Counting the terminating zero lets it arrive as a character, which next_sy turns into
    // SY_END. Empty text starts at that zero.
    lex.text_len = static_cast<int>(std::strlen(text)) + 1;
    lex.text_pos = 1;
    lex.text_ch = static_cast<unsigned char>(text[0]);
    lex.text_sy = SY_END;
    lex.sy_pos = 0;
    lex.text_val_flags = 0;
    init_value(&lex.text_val);
}

// Reads one token and leaves the character after it current. lex.text_val changes for literals and
// names; after an operator it still holds the earlier value. At the end of the text, repeated
// calls keep giving SY_END.
void next_sy() {
    while (lex.text_ch == 9 || lex.text_ch == 10 || lex.text_ch == 13 || lex.text_ch == 32) advance();
    // Saved before the first character is consumed, because error uses it as the column and
    // op_sizeof keeps it for rewind_to.
    lex.sy_pos = cur_index();
    lex.text_val_flags = 0;
    const int ch = lex.text_ch;
    advance();
    switch (ch) {
    case 0:
        lex.text_sy = SY_END;
        return;
    case '!':
        lex.text_sy = pick('!', '=', SY_NEQ);
        return;
    case '%':
        lex.text_sy = pick('%', '=', SY_A_MOD);
        return;
    case '/':
        lex.text_sy = pick('/', '=', SY_A_DIV);
        return;
    case '*':
        lex.text_sy = pick('*', '=', SY_A_MUL);
        return;
    case '^':
        lex.text_sy = pick('^', '=', SY_A_XOR);
        return;
    case '&':
        if (lex.text_ch == '&') {
            advance();
            lex.text_sy = SY_AND;
            return;
        }
        lex.text_sy = pick('&', '=', SY_A_AND);
        return;
    case '|':
        if (lex.text_ch == '|') {
            advance();
            lex.text_sy = SY_OR;
            return;
        }
        lex.text_sy = pick('|', '=', SY_A_OR);
        return;
    case '+':
        if (lex.text_ch == '+') {
            advance();
            lex.text_sy = SY_INC;
            return;
        }
        lex.text_sy = pick('+', '=', SY_A_ADD);
        return;
    case '-':
        // ->* needs a third character, so pick runs once the > has been consumed.
        if (lex.text_ch == '>') {
            advance();
            lex.text_sy = pick(SY_REF, '*', SY_PM_R);
            return;
        }
        if (lex.text_ch == '-') {
            advance();
            lex.text_sy = SY_DEC;
            return;
        }
        lex.text_sy = pick('-', '=', SY_A_SUB);
        return;
    case '.':
        lex.text_sy = pick('.', '*', SY_PM_D);
        return;
    case ':':
        lex.text_sy = pick(':', ':', SY_SCOPE);
        return;
    case '=':
        lex.text_sy = pick('=', '=', SY_EQU);
        return;
    case '<':
        // Two steps reach three characters: << first, then a following = makes <<=.
        if (lex.text_ch == '<') {
            advance();
            lex.text_sy = pick(SY_SHL, '=', SY_A_SHL);
            return;
        }
        lex.text_sy = pick('<', '=', SY_LEQ);
        return;
    case '>':
        if (lex.text_ch == '>') {
            advance();
            lex.text_sy = pick(SY_SHR, '=', SY_A_SHR);
            return;
        }
        lex.text_sy = pick('>', '=', SY_GEQ);
        return;
    case '(':
    case ')':
    case ',':
    case ';':
    case '?':
    case '[':
    case ']':
    case '{':
    case '}':
    case '~':
        lex.text_sy = ch;
        return;
    case '"':
        string_literal(1);
        lex.text_sy = SY_VAL;
        return;
    case '\'':
        char_literal(false);
        lex.text_sy = SY_VAL;
        return;
    case '$':
        // Three forms begin with $: ${...} takes the raw text up to the brace, $"..." decodes
        // escapes and gives a name, and otherwise $ is the first character of a plain identifier.
        if (lex.text_ch == '{') {
            advance();
            const int start = cur_index();
            while (lex.text_ch != '}') {
                if (lex.text_ch == 0)
                    error(ERR_INV_EXPRESSION, "Unexpected end of expression");
                advance();
            }
            set_name_val(std::string(lex.text + start, static_cast<size_t>(cur_index() - start)));
            advance();
            lex.text_sy = SY_ID;
            return;
        }
        if (lex.text_ch == '"') {
            advance();
            std::string name;
            while (lex.text_ch != '"') name += static_cast<char>(next_char_val());
            advance();
            set_name_val(name);
            lex.text_sy = SY_NAME;
            return;
        }
        identifier(lex.sy_pos);
        return;
    case 'L':
        if (lex.text_ch == '\'') {
            char_literal(true);
            lex.text_sy = SY_VAL;
            return;
        }
        if (lex.text_ch == '"') {
            // string_literal starts inside the quotes, whereas char_literal skips the quote after
            // L itself.
            advance();
            string_literal(4);
            lex.text_sy = SY_VAL;
            return;
        }
        identifier(lex.sy_pos);
        return;
    default:
        break;
    }
    if (ch >= '0' && ch <= '9') {
        number(lex.sy_pos, ch);
        lex.text_sy = SY_VAL;
        return;
    }
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '@') {
        identifier(lex.sy_pos);
        return;
    }
    error(ERR_INV_EXPRESSION, "Illegal character");
}

// `pos` must be a token start taken from lex.sy_pos. Scanning the token again restores its symbol,
// value and flags, which a bare seek would not.
void rewind_to(int pos) {
    seek(pos);
    next_sy();
}

// The column is the zero-based start of the last token read, so a parser that has already moved on
// reports the newer token. If formatting fails, the message is the column alone. Callers carry on
// as if control never comes back.
void error(int code, const char* fmt, ...) {
    std::string msg;
    va_list ap;
    va_start(ap, fmt);
    const bool ok = errors_vformat(msg, fmt, ap);
    va_end(ap);
    char head[32];
    std::snprintf(head, sizeof(head), "At col %d: ", lex.sy_pos);
    std::string text = std::string(head) + (ok ? msg : std::string());
    if (text.size() > 255)
        text.resize(255);
    str_exception(code, text.c_str());
}

} // namespace expr
