// Run by the MSI when Quillon is uninstalled (not when a newer version
// replaces it): the logs the plugin wrote beside itself go with it.
function removeLogs() {
    var folder = Session.Property("INSTALLDIR");
    if (folder == "") {
        return 1;
    }
    var files = new ActiveXObject("Scripting.FileSystemObject");
    var names = ["Quillon.log", "Quillon.old.log"];
    for (var i = 0; i < names.length; ++i) {
        if (files.FileExists(folder + names[i])) {
            files.DeleteFile(folder + names[i], true);
        }
    }
    return 1;
}
