// The installation tools in each of the six languages, chosen by the user's locale in the
// machine's registry: the first box of each tool, a failure box with the system's text, and the
// removal tools recognising the monitor's ports by the name the monitor gives them in any language.
#include "tests/setup/setup_rig.h"

#include <unistd.h>

#include <filesystem>

#include "platform/spooler/spl_admin.h"
#include "platform/spooler/spooler.h"

namespace fs = std::filesystem;

namespace {

// Checks the texts that the installation tools show in six languages, and that a printer on a
// monitor port blocks removal in each of them. The languages table holds the expected texts; both
// tests walk through it, switch the machine's language and run the tools in one process. Each
// round must end with the product removed, because the next one expects a machine where nothing is
// installed. The fixture supplies the registry values the tools read and a current folder without
// an INF.
struct language_case {
    LANGID lang;
    const char *install_question, *install_caption;   // vrinst: strings 1 and 3
    const char *file_not_found;                       // the system's text for error 2
    const char *nothing_installed, *remove_caption;   // vrm_rm: strings 10 and 1
    const char *registry_error;                       // vrm_reg: string 2
    const char *tuned;                                // vrant5di: string 13
    const char *printer_attached;                     // vrm_rm: string 3
};

// The texts are compared byte for byte with what the boxes show, line breaks included. A new
// language needs all eight texts in the order of the fields, since they are filled by position.
// The captions "Open Failed" and "Brevander" are not listed, because they are the same in every
// language here.
const language_case languages[] = {
    {W32_LANG_EN, "This program will install the Brevander port monitor and system service in your computer.",
     "Brevander Install", "The file cannot be found.",
     "The Brevander port monitor and system service are not installed.", "Brevander Uninstall",
     "An error has occurred reading the Windows registry settings for the Brevander.",
     "The Brevander software has optimised the Windows Registry settings to enhance performance.\nThis change will "
     "take effect after restarting Windows.",
     "The port monitor cannot be removed because a printer is still attached to the Brevander port."},
    {W32_LANG_DE, "Dieses Programm installiert den Brevander-Anschlussmonitor und den Systemdienst auf Ihrem Computer.",
     "Brevander-Installation", "Die Datei wurde nicht gefunden.",
     "Der Brevander-Anschlussmonitor und der Systemdienst sind nicht installiert.", "Brevander-Deinstallation",
     "Beim Lesen der Einstellungen der Windows-Registrierung für Brevander ist ein Fehler aufgetreten.",
     "Die Brevander-Software hat die Einstellungen der Windows-Registrierung optimiert, um die Leistung zu "
     "verbessern.\nDiese Änderung wird nach einem Neustart von Windows wirksam.",
     "Der Anschlussmonitor kann nicht entfernt werden, weil noch ein Drucker mit dem Brevander-Anschluss verbunden "
     "ist."},
    {W32_LANG_FR, "Ce programme va installer le moniteur de port Brevander et le service système sur votre ordinateur.",
     "Installation de Brevander", "Le fichier est introuvable.",
     "Le moniteur de port Brevander et le service système ne sont pas installés.", "Désinstallation de Brevander",
     "Une erreur s'est produite lors de la lecture des paramètres du Registre Windows pour Brevander.",
     "Le logiciel Brevander a optimisé les paramètres du Registre Windows pour améliorer les performances.\nCette "
     "modification prendra effet après le redémarrage de Windows.",
     "Impossible de supprimer le moniteur de port, car une imprimante est encore connectée au port Brevander."},
    {W32_LANG_ES, "Este programa instalará el monitor de puerto Brevander y el servicio del sistema en su equipo.",
     "Instalación de Brevander", "No se encuentra el archivo.",
     "El monitor de puerto Brevander y el servicio del sistema no están instalados.", "Desinstalación de Brevander",
     "Se ha producido un error al leer la configuración del Registro de Windows para Brevander.",
     "El software Brevander ha optimizado la configuración del Registro de Windows para mejorar el rendimiento.\nEste "
     "cambio tendrá efecto después de reiniciar Windows.",
     "No se puede quitar el monitor de puerto porque todavía hay una impresora conectada al puerto Brevander."},
    {W32_LANG_IT, "Questo programma installerà il monitor della porta Brevander e il servizio di sistema nel computer.",
     "Installazione di Brevander", "Impossibile trovare il file.",
     "Il monitor della porta Brevander e il servizio di sistema non sono installati.", "Disinstallazione di Brevander",
     "Si è verificato un errore durante la lettura delle impostazioni del Registro di sistema di Windows per "
     "Brevander.",
     "Il software Brevander ha ottimizzato le impostazioni del Registro di sistema di Windows per migliorare le "
     "prestazioni.\nLa modifica avrà effetto dopo il riavvio di Windows.",
     "Impossibile rimuovere il monitor della porta perché una stampante è ancora collegata alla porta Brevander."},
    {W32_LANG_JA, "このプログラムは、Brevander ポート モニターとシステム サービスをコンピューターにインストールします。",
     "Brevander のインストール", "ファイルが見つかりません。",
     "Brevander ポート モニターとシステム サービスはインストールされていません。", "Brevander のアンインストール",
     "Brevander 用の Windows レジストリ設定の読み取り中にエラーが発生しました。",
     "Brevander ソフトウェアはパフォーマンスを向上させるために Windows レジストリの設定を最適化しました。\nこの変更は "
     "Windows の再起動後に有効になります。",
     "Brevander ポートにまだプリンターが接続されているため、ポート モニターを削除できません。"},
};

// A machine with the memory values and the Run key, run from a folder without the INF.
class SetupLanguages : public setup_test {
protected:
    std::string cwd;
    // Sets the user language to 0 and leaves the choice to w32_set_machine_language in the tests.
    // Both memory values must exist, since the co-installer saves them first and stops with
    // ERROR_FILE_NOT_FOUND when "SystemPages" is missing.
    void SetUp() override
    {
        setup_test::SetUp();
        w32_set_user_language(0);
        set(MM_KEY, MM_VALUE_LOCK_LIMIT, 0x1000000);
        set(MM_KEY, MM_VALUE_SYSTEM_PAGES, 0);
        HKEY run;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, MM_RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &run, nullptr);
        RegCloseKey(run);
        cwd = fs::current_path();
        // An empty folder makes the installer fail at opening its INF, which is the simplest way
        // to a box with the system's own error text.
        fs::create_directories(machine.dir() + "/empty");
        ASSERT_EQ(chdir((machine.dir() + "/empty").c_str()), 0);
    }
    // Leaves the machine's folder and puts the language back to 0; otherwise the tests that follow
    // would run in Japanese, the last language of the table.
    void TearDown() override
    {
        ASSERT_EQ(chdir(cwd.c_str()), 0);
        w32_set_machine_language(0);
    }
    // Gives an empty record when no box was shown, so a missing box fails the comparison of its
    // text instead of reading the end of an empty list.
    static w32_msgbox_record last_box()
    {
        auto shown = w32_msgbox_shown();
        return shown.empty() ? w32_msgbox_record{} : shown.back();
    }
};

// The first box each tool shows a user, and the installer's failure box with the system's text.
TEST_F(SetupLanguages, EachToolsBoxesInEachLanguage)
{
    // The order of the tools matters: the uninstaller and the logon tuner must run while nothing
    // is installed, so the co-installer, which does install, comes last.
    for (const language_case &c : languages) {
        SCOPED_TRACE(c.lang);
        ASSERT_EQ(w32_set_machine_language(c.lang), ERROR_SUCCESS);

        // Cancelling ends the installer at its question, which is therefore the last box. The
        // second run answers OK and gets as far as the missing INF.
        w32_msgbox_script({IDCANCEL});
        EXPECT_EQ(vrinst_main(), VRINST_CANCELLED);
        EXPECT_EQ(last_box().text, c.install_question);
        EXPECT_EQ(last_box().caption, c.install_caption);
        w32_msgbox_script({IDOK});
        EXPECT_EQ(vrinst_main(), VRINST_INF_FAILED) << "no INF in this folder";
        EXPECT_EQ(last_box().caption, "Open Failed");
        // The system's message texts end in a carriage return and a newline, which the table
        // leaves out.
        EXPECT_EQ(last_box().text, std::string(c.file_not_found) + "\r\n") << "as the system formats it";

        w32_msgbox_reset();
        EXPECT_EQ(vrm_rm_main(), VRM_RM_NOTHING);
        EXPECT_EQ(last_box().text, c.nothing_installed);
        EXPECT_EQ(last_box().caption, c.remove_caption);

        w32_msgbox_reset();
        // The tuner needs the values that an installation stores, so on this machine it can only
        // report the registry error.
        EXPECT_EQ(vrm_reg_main(), VRM_REG_REGISTRY_ERROR) << "nothing installed yet";
        EXPECT_EQ(last_box().text, c.registry_error);
        EXPECT_EQ(last_box().caption, "Brevander");

        w32_msgbox_reset();
        EXPECT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_INSTALLDEVICE, 0), 0u);
        EXPECT_EQ(last_box().text, c.tuned);
        EXPECT_EQ(last_box().caption, "Brevander");
        // Takes the installation away again, so that the next language finds nothing installed.
        EXPECT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_REMOVE, 0), 0u);
    }
}

// The monitor gives its ports its name in the language of the machine it runs on; the removal
// tools must still find a printer on one of them, in every language.
TEST_F(SetupLanguages, PrintersOnTheMonitorsPortsBlockRemovalInEveryLanguage)
{
    // The module whose string 126 is the monitor's name; it is looked up once, while the string is
    // read anew for each language.
    HMODULE monitor = w32_module("vrm");
    ASSERT_NE(monitor, nullptr);
    for (const language_case &c : languages) {
        SCOPED_TRACE(c.lang);
        ASSERT_EQ(w32_set_machine_language(c.lang), ERROR_SUCCESS);
        // Registers the monitor, so that its key exists for the port and the name written below.
        ASSERT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_INSTALLDEVICE, 0), 0u);
        set(SETUP_MONITOR_KEY "\\PFA0:", "RWUP", 1);
        HKEY k;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, SETUP_MONITOR_KEY, 0, KEY_ALL_ACCESS, &k), 0);
        // Read after the language was switched, so this is the name in the current language. The
        // test writes it into the monitor's key itself instead of loading the monitor; the size
        // includes the terminating null.
        const char *name = w32_string_utf8(monitor, 126, 0);
        RegSetValueExA(k, "Port Monitor Name", 0, REG_SZ, (const BYTE *)name, (DWORD)strlen(name) + 1);
        RegCloseKey(k);
        ASSERT_TRUE(spl_install_printer("Office", "Plenfold", "LPT1:,PFA0:"));

        // Agrees to the removal, so that it gets as far as the check for printers: box 0 is the
        // question and box 1 the refusal. Fewer than two boxes end the test before the second is
        // read.
        w32_msgbox_script({IDOK});
        EXPECT_EQ(vrm_rm_main(), VRM_RM_FAILED) << name;
        auto shown = w32_msgbox_shown();
        ASSERT_GE(shown.size(), 2u);
        EXPECT_EQ(shown[1].text, c.printer_attached);
        // The co-installer has to recognise the port by the same translated name, and it reports
        // the printer through its return code.
        EXPECT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_REMOVE, 0), ERROR_PRINT_MONITOR_IN_USE) << name;

        // The printer goes first, as it would block this removal too; the round then ends without
        // an installation.
        ASSERT_TRUE(spl_remove_printer("Office"));
        EXPECT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_REMOVE, 0), 0u);
    }
}

}  // namespace
