// The balance reports' queries over the voucher lines themselves, as they ran before the account
// totals: the reference the totals are held to (AccountTotalsTest) and measured against
// (TotalsBench). Receivable and payable stand character for character.
#pragma once
#include <string>

namespace qv::test {

// Receivable and payable: the same query for the option key that holds each prefix.
inline std::string PrefixReference(const std::string& optionKey) {
  return
    "select acccode,accname,opendb,opencr,cdebit,ccredit,totaldebit,totalcredit from ( SELECT accmain.acccode, "
    "accmain.accname, accmain.opendb, accmain.opencr, accmain.acctype, IIF(Sum(vouchersaccount.debit) IS NULL,0, "
    "Sum(vouchersaccount.debit)) AS cdebit, IIF(Sum(vouchersaccount.credit) IS NULL,0,Sum(vouchersaccount.credit)) "
    "AS ccredit, accmain.opendb+IIF(Sum(vouchersaccount.debit) IS NULL,0, Sum(vouchersaccount.debit)) AS totaldebit, "
    "accmain.opencr +  IIF(Sum(vouchersaccount.credit) IS NULL,0,Sum(vouchersaccount.credit)) AS totalcredit FROM "
    "accmain LEFT JOIN vouchersaccount ON accmain.acccode=vouchersaccount.acccode WHERE ((accmain.ID) Not In "
    "(select pcode from accmain)) GROUP BY accmain.acccode, accmain.accname, accmain.opendb, accmain.opencr, "
    "accmain.acctype, vouchersaccount.acccode, accmain.orderkey ORDER BY accmain.orderkey ) as balance,(select "
    "RVALUE  from registery where rkey='" + optionKey +
    "') as reg where  acccode like reg.rvalue||'%'";
}

inline const std::string kReceivableReference = PrefixReference("accreceiveable");
inline const std::string kPayableReference = PrefixReference("accpayable");

// The period balances summed straight from the lines.
inline std::string PeriodReference(const std::string& totalDebit, const std::string& totalCredit) {
  return "select a.acccode, a.accname, a.opendb, a.opencr, "
         "coalesce(v.cdebit, 0) as cdebit, coalesce(v.ccredit, 0) as ccredit, " +
         totalDebit + " as totaldebit, " + totalCredit +
         " as totalcredit "
         "from accmain a left join "
         "(select acccode, sum(debit) as cdebit, sum(credit) as ccredit from vouchersaccount "
         "where (voucherdate >= ? and voucherdate <= ?) or voucherdate is null group by acccode) v "
         "on v.acccode = a.acccode "
         "where a.id not in (select pcode from accmain) "
         "order by a.orderkey";
}
inline const std::string kWithBalanceReference = PeriodReference("a.opendb + cast(coalesce(v.cdebit, 0) as integer)",
                                                          "a.opencr + cast(coalesce(v.ccredit, 0) as integer)");
inline const std::string kWithoutBalanceReference =
    PeriodReference("cast(coalesce(v.cdebit, 0) as integer)", "cast(coalesce(v.ccredit, 0) as integer)");

}  // namespace qv::test
