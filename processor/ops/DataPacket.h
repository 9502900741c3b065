// DataPacket: the reply of every report — a query result written as the XML data packet that
// client dataset components load:
//   <?xml version="1.0" standalone="yes"?><DATAPACKET Version="2.0"><METADATA><FIELDS>
//   <FIELD attrname="NAME" fieldtype="TYPE" .../> per column
//   </FIELDS><PARAMS/></METADATA><ROWDATA><ROW NAME="value" .../> per row</ROWDATA></DATAPACKET>
// Column names are the engine's (aliases, upper case); a NULL value is left out of its row.
// Rows go from the statement's fetch buffer straight into the packet text, so a result is
// never held twice. The text is pure ASCII (other characters as numeric character references).
#pragma once
#include <string>

#include "processor/db/Statement.h"

namespace qv::ops {

// Fetches every remaining row of an opened statement and returns the packet. Throws
// (db::TDbError) for a column the packet cannot describe (a blob, a name that is no XML name,
// the same name twice) and for any failure of the fetch.
std::string WriteDataPacket(db::TStatement& opened);

}  // namespace qv::ops
