% First of two processes on COM1: holds the port until the file E2E_RELEASE
% exists, then clears the extension and stays alive until E2E_DONE exists,
% so the driver can show the port is refused while held and accepted by
% another process once cleared.
uartbox('COM1', 9600, 8, 0, 1, 0);
disp('holding');
fflush(stdout);
wait_for_file(getenv('E2E_RELEASE'), 30);
printf('still working: %s\n', sim_request('PING'));
clear uartbox
disp('released');
fflush(stdout);
wait_for_file(getenv('E2E_DONE'), 30);
