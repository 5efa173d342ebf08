#pragma once
// The application update behind the engine's check and download operations: what the
// package repository offers this product and its installed components, and the install of
// one selected package (a full installer handed to the host, component files replaced, stored
// agreement documents rewritten).
//
// Both run on the caller's thread under the instance lock that the operations take; each
// builds its own repository client over `context` and destroys it before returning. The
// records are the host's (AppUpdateRecords.h); a text copy or list growth that fails gives
// 12545.

#include <cstdint>

#include "update/app/AppUpdateRecords.h"

struct UPDATER_DOWNLOAD_CONTEXT;
struct UPDATER_INSTANCE;
class PcuManager;

// Lists the offered updates: 0 when the list was built, 20492 when nothing is offered, or
// the collection's failure. The support facts of the installed release are filled also when
// nothing is offered.
std::uint32_t RunAppUpdateCheck(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                                bool spreadControlOff,
                                const UPDATER_CHECK_APP_UPDATE_REQUEST& request,
                                UPDATER_CHECK_APP_UPDATE_RESULT& result);

// Selects the newest (or the requested) package and installs it, with one step record per
// step run: 0; 3 for an update package, which is not installed here; 20491 when the
// package's agreement has not been accepted (its facts in the result, nothing installed);
// 20492 when nothing is offered; or a step's failure.
std::uint32_t RunAppUpdateDownload(PcuManager& manager, UPDATER_INSTANCE& engine,
                                   UPDATER_DOWNLOAD_CONTEXT& context, bool spreadControlOff,
                                   const UPDATER_DOWNLOAD_APP_UPDATE_REQUEST& request,
                                   UPDATER_DOWNLOAD_APP_UPDATE_RESULT& result);
