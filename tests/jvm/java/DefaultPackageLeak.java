/** A class without a package: kept alive and tagged, but never reported. */
public final class DefaultPackageLeak {
    public DefaultPackageLeak() {}
}
