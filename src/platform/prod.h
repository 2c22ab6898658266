// Installation and product information: the installation home (VRK_HOME) and its directories, the
// release, schema version, build number and patch list kept in small files under the home, the
// branding, the database server's installation and environment as the registry records them, the
// product's registry key, and the search path the engine needs.
//
// Answers are computed on their first call and kept for the life of the process. Texts come back
// in buffers of the module (or as texts the module keeps); the caller copies what it keeps.
#pragma once

#include <cstddef>

// The product's name when the branding does not give one.
inline constexpr const char PROD_NAME[] = "Kso Dunmarre Vantrel";
// The product's key under HKEY_LOCAL_MACHINE (followed by "\" and the release).
inline constexpr const char PROD_REG_KEY[] = "Software\\Morvanthe\\CM Vantrel";

// The installation home: VRK_HOME, else derived from the program's own path and exported.
const char* prod_GetHome();
// Home joined with "bin" / "bin\dbutil" / "bin\util" / "orvandel\bin"; null when the home is
// unknown or the path does not fit.
const char* prod_GetBindir();
const char* prod_GetDbutildir();
const char* prod_GetUtildir();
const char* prod_GetOrvandelDir();
// The database server's installation directory from the registry; "" when it is not recorded.
const char* prod_GetInfdir();

int prod_GetModeTty();
void prod_SetModeTty(int flag);

const char* prod_GetProductName();
// Kinds: 0 release, 1 database schema version, 2 database server version, 3 patch list.
const char* prod_GetVersion(int kind);
// Kind 0 only.
const char* prod_GetBuildnum(int kind);
// "<product> Release <release> " into the buffer; null with errno 7 when it does not fit.
char* prod_GetReleaseLine(char* buffer, size_t size);
// "<product name> Release <version>.<build> "; null with errno 7 when it does not fit.
const char* prod_GetReleaseInfoForPrint();
const char* prod_GetCopyrightInfoForPrint();
const char* prod_GetRestrictedInfoForPrint();
// The legal-notice lines, ended by a null.
const char* const* prod_GetLegalLines();
// The lines, each followed by "\n", into the buffer ("" when there are none); null with errno 7
// when they do not fit.
char* prod_JoinLegalLines(char* buffer, size_t size);
const char* prod_GetDefaultDbms();
const char* prod_GetDbmsAuthent();
// Kind 0 writes "external", kind 1 "database" as the whole of etc\DBMS_AUTHENT.
int prod_SetDbmsAuthent(int kind);
// PROD_REG_KEY, "\" and the release (the bare key without a release) into the buffer; null for a
// null buffer, or with errno 7 when it does not fit.
char* prod_GetProductRegKey(char* buffer, size_t size);
// The "RegMachineName" value of the product key: 1, or 0 when it is missing or does not fit
// size - 1 characters.
int prod_GetRegMachineName(char* buffer, int size);
// The "ServerPort" value of the product key; -1 when it is missing.
int prod_GetServerPort();
// Puts the product's bin directory and the database server's directory at the front of PATH.
int prod_SetPath();
// Sets ORVANDELDIR, ORVANDELSERVER, VNCONFIG, ORVANDELSQLHOSTS and REGMACHINE from the registry.
int Prod_Set_Orvandel_Env();
// A file's text with trailing white space removed, as a new text (the caller frees it with
// free()); null when the file is missing, empty or blank.
char* prod_ReadHomeFile(const char* directory, const char* file);
char* prod_ReadExeDirFile(const char* file);
// The computer name as the database server names it: at most 18 characters, lower case, a first
// character that is not a letter becomes "a", others that are neither letters, digits nor "_"
// become "_".
const char* prod_ServerName(const char* computer_name);

namespace testhooks {
// Replaces the program path the home is derived from (null: the real one; "" makes it unknown).
void prod_set_exe_path(const char* path);
// Forgets every kept answer, the terminal mode and the replaced program path.
void prod_reset();
}  // namespace testhooks
