// Error objects on the wire: writing an ErrorReport as a JSON object and
// reading a peer's object back into a message code.
#include "framework/errors_json.h"

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"

namespace {

using ReportRef = Ref<ErrorReport>;

// `,"name":` (the comma left out for the first member).
void write_member_name(OutputStream* out, const char* name, bool first) {
    if (!first)
        write_stream(out, ',');
    json_write_string(out, name);
    write_stream(out, ':');
}

// Every member after "Code", in wire order, then the closing brace.
void write_report_rest(OutputStream* out, const ErrorReport* report) {
    // Members left at their zero value are skipped. Each one that is written starts with a comma,
    // so the caller must already have written at least one member.
    if (report->time_stamp != 0) {
        write_member_name(out, "Time", false);
        json_write_uint64(out, report->time_stamp);
    }
    if (report->format != nullptr) {
        write_member_name(out, "Format", false);
        json_write_string(out, report->format);
    }
    if (report->param_cnt > 0) {
        write_member_name(out, "Params", false);
        write_stream(out, '[');
        for (int i = 0; i < report->param_cnt; i++) {
            if (i > 0)
                write_stream(out, ',');
            // Parameters are held as raw JSON text, as read_errno_param stores them, so they go
            // out without quoting; quoting them here would encode them twice.
            write_string(out, report->params[i]);
        }
        write_stream(out, ']');
    }
    for (const ErrorReportItem* item = report->props; item != nullptr; item = item->next) {
        write_member_name(out, item->name, false);
        write_string(out, item->value);
    }
    write_stream(out, '}');
}

// Called once per member. The report is created on the first call, so null or an empty object
// leaves the caller's reference empty, which read_error_object takes as no error.
void read_error_member(InputStream* inp, const char* name, void* arg) {
    ReportRef* ref = static_cast<ReportRef*>(arg);
    if (ref->get() == nullptr)
        *ref = ReportRef::adopt(create_error_report());
    ErrorReport* report = ref->get();
    if (std::strcmp(name, "Code") == 0) {
        report->code = static_cast<int>(json_read_long(inp));
    } else if (std::strcmp(name, "Time") == 0) {
        report->time_stamp = json_read_uint64(inp);
    } else if (std::strcmp(name, "Format") == 0) {
        // The new text is read before the old is freed, so a raise during the read leaves the
        // report's format intact; a repeated member replaces the earlier one.
        char* format = json_read_alloc_string(inp);
        loc_free(report->format);
        report->format = format;
    } else if (std::strcmp(name, "Params") == 0) {
        json_read_array(inp, read_errno_param, report);
    } else {
        // Unknown members, including the "Service" that write_service_error sends, are kept as raw
        // JSON. Each goes to the head of the list, so members read as A, B are written back as B,
        // A.
        char* value = json_read_object(inp);
        ErrorReportItem* item = static_cast<ErrorReportItem*>(loc_alloc(sizeof(ErrorReportItem)));
        item->name = loc_strdup(name);
        item->value = value;
        item->next = report->props;
        report->props = item;
    }
}

} // namespace

void write_error_object(OutputStream* out, int err) {
    ReportRef ref = ReportRef::adopt(err != 0 ? get_error_report(err) : nullptr);
    const ErrorReport* report = ref.get();
    if (report == nullptr) {
        json_write_string(out, nullptr);
        return;
    }
    write_stream(out, '{');
    write_member_name(out, "Code", true);
    json_write_long(out, report->code);
    write_report_rest(out, report);
}

void write_errno(OutputStream* out, int err) {
    if (err != 0)
        write_error_object(out, err);
    write_stream(out, 0);
}

// The report's own code is not sent: with a report code of 5 and a service_error of 42, the peer
// sees "Code":42 beside the report's time, format, parameters and properties.
void write_service_error(OutputStream* out, int err, const char* service_name, int service_error) {
    ReportRef ref = ReportRef::adopt(err != 0 ? get_error_report(err) : nullptr);
    if (const ErrorReport* report = ref.get()) {
        write_stream(out, '{');
        write_member_name(out, "Service", true);
        json_write_string(out, service_name);
        write_member_name(out, "Code", false);
        json_write_long(out, service_error);
        write_report_rest(out, report);
    }
    write_stream(out, 0);
}

int read_error_object(InputStream* inp) {
    int ch = json_peek(inp);
    // An 'n' can only begin null. Any other character fails the test for '{' and raises here,
    // before a report exists.
    if (ch != '{' && ch != 'n')
        json_test_char(inp, '{');
    ReportRef ref;
    json_read_struct(inp, read_error_member, &ref);
    ErrorReport* report = ref.get();
    if (report == nullptr || report->code == 0) {
        errno = 0;
        return 0;
    }
    // The ring slot takes its own reference; ours goes with `ref`.
    int err = set_error_report_errno(report);
    errno = err;
    return err;
}

int read_errno(InputStream* inp) {
    int err = 0;
    // A zero straight away is the empty argument that write_errno sends for success; it is only
    // peeked at, so the separator test below still consumes it.
    if (json_peek(inp) != 0)
        err = read_error_object(inp);
    json_test_char(inp, 0);
    // Stored again after the separator is read, so that errno matches the returned code whatever
    // the stream calls did to it.
    errno = err;
    return err;
}

void read_errno_param(InputStream* inp, void* arg) {
    ErrorReport* report = static_cast<ErrorReport*>(arg);
    char* value = json_read_object(inp);
    // Capacity grows by four when full: with four parameters in four slots, the fifth raises it to
    // eight. The value is already read by then, so a raise leaves the array and its count
    // unchanged.
    if (report->param_cnt >= report->param_max) {
        report->param_max += 4;
        report->params = static_cast<char**>(loc_realloc(report->params, sizeof(char*) * report->param_max));
    }
    report->params[report->param_cnt++] = value;
}
