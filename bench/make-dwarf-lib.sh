#!/bin/sh
# Generates the DWARF benchmark library: 40 C++ translation units, each
# including most of the standard library and instantiating templates of its
# own, compiled with every declared type kept, linked into one shared library
# whose .debug_info is about 27 MB.
#   make-dwarf-lib.sh OUT_DIR [UNITS]
set -eu
out=$1
units=${2:-40}
cxx=${CXX:-g++}
mkdir -p "$out/src"
cd "$out"
i=0
while [ "$i" -lt "$units" ]; do
  cat > "src/unit$i.cc" <<SRC
#include <algorithm>
#include <deque>
#include <functional>
#include <iomanip>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace unit$i {
struct Record {
    int id;
    std::string name;
    std::vector<double> values;
    std::map<std::string, std::set<int>> index;
    std::optional<std::variant<int, std::string>> extra;
};
template <class T> struct Box {
    T value;
    std::unique_ptr<T> copy;
    std::function<T(const T&)> map;
};
}

int unit${i}_entry(int n) {
    std::unordered_map<int, unit$i::Record> records;
    unit$i::Box<std::deque<std::list<float>>> box;
    std::regex re("[a-z]+$i");
    for (int k = 0; k < n; k++) {
        records[k].id = k * 7;
        records[k].name = std::to_string(k);
    }
    std::ostringstream s;
    s << std::setw(4) << records.size() << box.value.size();
    return std::regex_search(s.str(), re) ? 1 : static_cast<int>(s.str().size());
}
SRC
  i=$((i + 1))
done
objs=""
i=0
while [ "$i" -lt "$units" ]; do
  $cxx -O0 -gdwarf-4 -fno-eliminate-unused-debug-types -fPIC -c "src/unit$i.cc" -o "src/unit$i.o" &
  objs="$objs src/unit$i.o"
  i=$((i + 1))
  # A few compilers at a time.
  if [ $((i % 8)) -eq 0 ]; then wait; fi
done
wait
$cxx -shared -o libdwarfbench.so $objs
