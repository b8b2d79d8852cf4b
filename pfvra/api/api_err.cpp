// Exported calls of the error state.
#include "pfvra/api/api_err.h"
#include "pfvra/general/err.h"
#include "pfvra/general/err_msg.h"
#include "pfvra/general/lib_state.h"
#include "platform/win32/w32_resource.h"

/// The text of the pending error with its arguments filled in (at most 511 characters), in a
/// buffer valid until the next call; null when no error is pending.
PF_API const char *PF_error(void) { return err_format(); }

/// The raw message-file text of the pending error (conversions unfilled), "" when none is found.
PF_API const char *PF_error_string(void)
{
    static char text[ERR_TEXT_MAX + 1];
    text[0] = 0;
    if (err_pending())
        err_lookup_message(err_code(), text);
    return text;
}

/// The pending error's code, 0 when none.
PF_API int PF_error_num(void) { return err_code(); }

/// Stores the address of the ten argument slots in *args; returns the number of arguments.
PF_API int PF_error_args(char ***args)
{
    if (args)
        *args = rip.err.args;
    return rip.err.arg_count;
}

/// 1 when an error is pending.
PF_API int PF_errored(void) { return err_pending(); }

/// Clears the pending error; returns the number of arguments it had.
PF_API int PF_clear_error(void) { return err_clear(); }

/// Sets the language and country of messages (at most 29 characters each); a null language
/// restores "en" and "US".
PF_API int PF_set_error_lang(const char *lang, const char *country) { return err_set_lang(lang, country); }

/// Messages in the user's language as the machine knows it: the locale in its registry, else
/// PLENFOLD_LANG or LANG; English for a language the message file lacks.
PF_API int PF_set_error_lang_of_user(void)
{
    static const struct {
        LANGID id;
        const char *lang, *country;
    } langs[] = {
        {W32_LANG_DE, "de", "DE"}, {W32_LANG_FR, "fr", "FR"}, {W32_LANG_ES, "es", "ES"},
        {W32_LANG_IT, "it", "IT"}, {W32_LANG_JA, "ja", "JP"},
    };
    LANGID user = W32_PRIMARY_LANG(GetUserDefaultUILanguage());
    for (const auto &l : langs)
        if (W32_PRIMARY_LANG(l.id) == user)
            return err_set_lang(l.lang, l.country);
    return err_set_lang("en", "US");
}

/// Records error 200003 with a caller's text as its one argument.
PF_API int PF_error_set(const char *text) { return err_issue_s(ERR_EXTERNAL_TEXT, text ? text : ""); }

/// Record an error of the caller's choosing, with no argument or one number, string or both.
PF_API int PF_error_issue(int code) { return err_issue(code); }
PF_API int PF_error_issue_1d(int code, int n) { return err_issue_d(code, n); }
PF_API int PF_error_issue_1s(int code, const char *s) { return err_issue_s(code, s ? s : ""); }
PF_API int PF_error_issue_1s1d(int code, const char *s, int n) { return err_issue_sd(code, s ? s : "", n); }
PF_API int PF_error_issue_1s1f(int code, const char *s, float f) { return err_issue_sf(code, s ? s : "", f); }
