// Event wiring and start: the last part of the page script.
//
// Binds the controls of the frame, the ledger and the print view to their
// handlers (the accounts and update parts wire their own), then asks the
// server who is signed in and shows the app or the sign-in. It runs when
// every other part has set up its elements and state.

// ===========================================================================
// Event wiring
// ===========================================================================

setupPasswordToggles();
document.addEventListener('keydown', onLayerKey);

dom.loginForm.addEventListener('submit', submitLogin);
dom.logout.addEventListener('click', logout);
dom.nav.addEventListener('click', onNavClick);
dom.updateCheckBtn.addEventListener('click', function () { later.checkUpdate(); });
dom.statusRetry.addEventListener('click', retryAfterError);
dom.statusDatadir.addEventListener('click', openDataDir);

dom.passwordForm.addEventListener('submit', submitPassword);
dom.passwordCancel.addEventListener('click', dismissPasswordModal);

dom.filters.addEventListener('submit', submitFilters);
[dom.name, dom.location].forEach(function (select) {
  ['pointerdown', 'focus', 'keydown'].forEach(function (type) {
    select.addEventListener(type, function () { openChoices(select); });
  });
});
dom.reset.addEventListener('click', resetFilters);
dom.prev.addEventListener('click', function () { stepPage(-1); });
dom.next.addEventListener('click', function () { stepPage(1); });
dom.rows.addEventListener('click', onRowsClick);
dom.add.addEventListener('click', function () { openDrawer(null); });
dom.gotoPrint.addEventListener('click', function () { setView('print'); });
dom.printBack.addEventListener('click', function () { setView('devices'); });
dom.printLayout.addEventListener('change', renderPrint);
dom.printExport.addEventListener('click', exportPdf);
dom.printPrint.addEventListener('click', printDirect);
dom.printRetry.addEventListener('click', loadPrint);
window.addEventListener('resize', updatePreviewScale);
dom.dedupeBtn.addEventListener('click', mergeDuplicates);
dom.importBtn.addEventListener('click', chooseImportFile);
dom.importFile.addEventListener('change', importChosenFile);
dom.exportBtn.addEventListener('click', function () { downloadWorkbook(dom.exportBtn, EXPORT_OPTIONS); });
dom.templateBtn.addEventListener('click', function () { downloadWorkbook(dom.templateBtn, TEMPLATE_OPTIONS); });

dom.deviceForm.addEventListener('submit', submitDevice);
dom.drawerClose.addEventListener('click', requestCloseDrawer);
dom.drawerCancel.addEventListener('click', requestCloseDrawer);
dom.scrim.addEventListener('click', requestCloseDrawer);
dom.discardKeep.addEventListener('click', closeDiscardQuestion);
dom.discardConfirm.addEventListener('click', closeDrawer);
dom.cancelDelete.addEventListener('click', closeDeleteModal);
dom.confirmDelete.addEventListener('click', confirmDelete);

// ===========================================================================
// Start
// ===========================================================================

api('GET', '/api/bootstrap').then(applyBootstrap, function (error) {
  if (error && error.status === 401) tryLocalSession();
  else if (error && error.code === 'unreachable') showLogin(UNREACHABLE);
  else showLogin(UNREACHABLE + '：' + messageOf(error));
});
