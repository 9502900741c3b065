// Reports: the ten report operations (declared in Operations.h) share one table of what each
// reads from its request and the query it runs. ReportStatement exposes that query, so tools
// and checks can run exactly what a report runs.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "processor/db/Statement.h"

namespace qv::ops {

struct TReportStatement {
  std::string Sql;
  std::vector<db::TParam> Params;
};

// The statement the report at path runs for this request; throws like the report itself for a
// request it cannot read, and std::out_of_range for a path that names no report.
TReportStatement ReportStatement(std::string_view path, const std::string& request);

}  // namespace qv::ops
