/*
 * Checks how a process list is printed: a numbered header line per process, then a label made from
 * its command line. Known workers get a short name, and other commands are redacted, shortened and
 * escaped.
 */
#include "commands/process_list.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelvo_monitoring {
namespace {

std::string rendered(const std::vector<ProcessInfo>& processes) {
    std::ostringstream out;
    renderProcessList(out, processes);
    return out.str();
}

TEST(ProcessList, EmptyList) { EXPECT_EQ(rendered({}), "Нет данных о процессах.\n"); }

TEST(ProcessList, LinesAndLabels) {
    // A queue name ends at a comma or a tab, and a missing or empty one becomes "default". 140
    // characters pass whole, while 141 are cut to 108 plus the marker.
    const struct {
        std::string command;
        std::string label;
    } cases[] = {
        {"php /var/www/artisan queue:work --queue=emails,default --tries=3", "Laravel queue: emails"},
        {"php artisan QUEUE:WORK redis --queue=high\tlow", "Laravel queue: high"},
        {"php artisan queue:work", "Laravel queue: default"},
        {"php artisan queue:work --queue=", "Laravel queue: default"},
        {"php artisan schedule:run", "Laravel schedule:run"},
        {"php artisan octane:start", "Swoole/Octane worker"},
        {"swoole_http_server master", "Swoole/Octane worker"},
        {"/usr/bin/app --flag=<x>", "/usr/bin/app --flag=&lt;x&gt;"},
        {"mysql -u root --password=hunter2 db", "[redacted secret line]"},
        {"mysql -u root --password hunter2 db", "mysql -u root --password [redacted] db"},
        {std::string(140, 'c'), std::string(140, 'c')},
        {std::string(141, 'c'), std::string(108, 'c') + "\n\n[output truncated]"},
    };
    for (const auto& c : cases) {
        // The values exercise rounding to one decimal: 3.26 becomes 3.3 and 0.04 becomes 0.0.
        ProcessInfo process{12, "www-data", 3.26, 0.04, c.command};
        EXPECT_EQ(rendered({process}), "1. PID 12 www-data CPU 3.3% MEM 0.0%\n   " + c.label + "\n") << c.command;
    }
    // Two entries show that numbering starts at 1 and follows the input order, and that the user
    // name is escaped too.
    const std::string two = rendered({{1, "root", 1, 2, "a"}, {2, "<u>", 0, 0, "b"}});
    EXPECT_EQ(two, "1. PID 1 root CPU 1.0% MEM 2.0%\n   a\n2. PID 2 &lt;u&gt; CPU 0.0% MEM 0.0%\n   b\n");
}

}  // namespace
}  // namespace kelvo_monitoring
