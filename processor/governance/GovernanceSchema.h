// The tables of the period lock and the operation rights, as steps of the schema upgrade
// (processor/setup/SchemaUpgrade.h). Both features start switched off: a database that gets the
// tables here behaves exactly as before until an administrator changes them.
//
//   qvsettings — the service's own settings, one row (id 1): lockedthrough (the last locked day,
//                NULL when no period is locked) and rightsenforced (0 or 1). Never among the
//                clients' options.
//   qvrights   — which role may run which operation: one row per role id and request path.
//   qvperiodslots — the rows through which voucher writers and the period lock's setter take
//                turns (PeriodLock.h): one row per slot, its counter of no meaning.
#pragma once

namespace qv::db { class TTransaction; }

namespace qv::governance {

void DefineSettings(db::TTransaction& tr);
// Puts the one settings row in place when it is missing (both features off).
void CompleteSettings(db::TTransaction& tr, bool firstRun);

void DefineRights(db::TTransaction& tr);
// The first time: every role that exists is granted every operation path, so switching the
// rights on changes nothing until an administrator narrows them. Later runs add nothing, so a
// role made afterwards starts with no rights.
void CompleteRights(db::TTransaction& tr, bool firstRun);

void DefinePeriodSlots(db::TTransaction& tr);
// Puts every missing slot row in place (every run: a slot row removed by hand comes back).
void CompletePeriodSlots(db::TTransaction& tr, bool firstRun);

}  // namespace qv::governance
