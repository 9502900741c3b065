// The three voucher kinds — debit, credit and journal — as one table: their tables, number
// generator, the request elements of a line's amounts and the columns they fill, the column
// a search totals. Creation, modification, search and fetch (Vouchers.cpp, VoucherSearch.cpp)
// compose their SQL only from these fixed names; request values never become SQL text.
// The roots of the kinds' failure replies live with the paths in the dispatch table.
#pragma once
#include <span>
#include <string_view>

namespace qv::ops {

// One amount of a detail line: the request element it is read from and the column it fills.
struct TAmountField {
  const char* Element;
  const char* Column;
};

struct TVoucherKind {
  std::string_view Code;  // "dv", "cv", "jv": the kind as search and fetch name it ("vtype")
  const char* Master;     // master table: voucherno, voucherdate, description
  const char* Detail;     // detail table: voucherno, acccode, description, amount column(s)
  const char* Generator;  // hands out the voucher numbers
  std::span<const TAmountField> Amounts;  // in column order
  const char* TotalColumn;                // the line amount a search sums per voucher
};

inline constexpr TAmountField kDebitAmounts[] = {{"amount", "debit"}};
inline constexpr TAmountField kCreditAmounts[] = {{"amount", "credit"}};
inline constexpr TAmountField kJournalAmounts[] = {{"amountdb", "debit"}, {"amountcr", "credit"}};

inline constexpr TVoucherKind kDebitVoucher{"dv", "dvmaster", "dvdetail", "dvmaster_ID", kDebitAmounts, "debit"};
inline constexpr TVoucherKind kCreditVoucher{"cv", "cvmaster", "cvdetail", "cvmaster_ID", kCreditAmounts, "credit"};
inline constexpr TVoucherKind kJournalVoucher{"jv", "jvmaster", "jvdetail", "jvmaster_ID", kJournalAmounts, "debit"};

inline constexpr const TVoucherKind* kVoucherKinds[] = {&kDebitVoucher, &kCreditVoucher, &kJournalVoucher};

// The kind whose code equals vtype exactly (case-sensitive), or nullptr.
const TVoucherKind* FindVoucherKind(std::string_view vtype);

}  // namespace qv::ops
