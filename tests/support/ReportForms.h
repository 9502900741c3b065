// The join-first form of the period balances: every leaf account joined with its voucher lines,
// the period in the join's condition, summed after the join. The reports sum the lines per
// account before the join instead; tests check that both give the same rows and the reports
// benchmark compares their times.
#pragma once

namespace qv::test {

inline constexpr const char* kJoinFirstPeriodBalances =
    "select accmain.acccode, accmain.accname, accmain.opendb, accmain.opencr, "
    "IIF(Sum(v.debit) IS NULL, 0, Sum(v.debit)) as cdebit, IIF(Sum(v.credit) IS NULL, 0, Sum(v.credit)) as ccredit, "
    "accmain.opendb + cast(IIF(Sum(v.debit) IS NULL, 0, Sum(v.debit)) as integer) as totaldebit, "
    "accmain.opencr + cast(IIF(Sum(v.credit) IS NULL, 0, Sum(v.credit)) as integer) as totalcredit "
    "from accmain left join vouchersaccount v on accmain.acccode = v.acccode "
    "and ((v.voucherdate >= ? and v.voucherdate <= ?) or v.voucherdate is null) "
    "where accmain.id not in (select pcode from accmain) "
    "group by accmain.acccode, accmain.accname, accmain.opendb, accmain.opencr, accmain.acctype, v.acccode, "
    "accmain.orderkey order by accmain.orderkey";

}  // namespace qv::test
